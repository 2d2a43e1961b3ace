# cmake -DSYSTEM=<Kdenlive's kdenliveeffectscategory.rc> -DTO=<prefix>/share/kdenlive -P KdenliveCategory.cmake
#
# Kdenlive reads its effect categories from the first kdenliveeffectscategory.rc of
# its data folders, and lists an effect it finds in none under Misc. Under a prefix
# of its own, Drelmo gets Kdenlive's file with drelmo added to the colour group;
# into Kdenlive's own folder nothing is written.
if(NOT EXISTS "${SYSTEM}")
    return()
endif()
get_filename_component(system_folder "${SYSTEM}" DIRECTORY)
file(MAKE_DIRECTORY "${TO}")
file(REAL_PATH "${system_folder}" from)
file(REAL_PATH "${TO}" to)
if(from STREQUAL to)
    return()
endif()
file(READ "${SYSTEM}" categories)
string(REGEX REPLACE "(<group list=\")([^\"]*)(\">[ \t\r\n]*<text>Color and Image correction</text>)"
       "\\1drelmo,\\2\\3" with_drelmo "${categories}")
if(with_drelmo STREQUAL categories)
    message(WARNING "Kdenlive's colour category was not found in ${SYSTEM}; Drelmo is listed under Misc")
    return()
endif()
file(WRITE "${to}/kdenliveeffectscategory.rc" "${with_drelmo}")
