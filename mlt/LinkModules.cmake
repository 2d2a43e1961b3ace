# cmake -DFROM=<the system's MLT module folder> -DTO=<a folder> -P LinkModules.cmake
#
# Links every MLT module of FROM into TO, so that TO, holding libmltdrelmo.so too,
# serves as MLT's one module folder ($MLT_REPOSITORY). Names already in TO are left
# as they are, and nothing is linked when TO is FROM itself.
file(REAL_PATH "${FROM}" from)
file(MAKE_DIRECTORY "${TO}")
file(REAL_PATH "${TO}" to)
if(from STREQUAL to)
    return()
endif()
file(GLOB modules "${from}/libmlt*.so")
foreach(module IN LISTS modules)
    get_filename_component(name "${module}" NAME)
    if(NOT EXISTS "${to}/${name}" AND NOT IS_SYMLINK "${to}/${name}")
        file(CREATE_LINK "${module}" "${to}/${name}" SYMBOLIC)
    endif()
endforeach()
