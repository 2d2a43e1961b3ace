# Compiler flags for every Drelmo target, in every build type.
#
# The pixel arithmetic is compared bit for bit, so the floating-point mode is stated
# rather than left to a compiler default: no contraction of a * b + c into a fused
# multiply-add, and no fast-math, which breaks IEEE rules (NaN tests, rounding of
# each operation) and makes results depend on the optimiser. Target options follow
# CMAKE_CXX_FLAGS on the command line, so a build type cannot switch them back on.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
# A plug-in module exports only what its host looks up; everything compiled into it,
# the static libraries included, is hidden unless marked for export.
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

foreach(flags_var IN ITEMS CMAKE_CXX_FLAGS CMAKE_CXX_FLAGS_DEBUG CMAKE_CXX_FLAGS_RELEASE
                           CMAKE_CXX_FLAGS_RELWITHDEBINFO CMAKE_CXX_FLAGS_MINSIZEREL)
    if("${${flags_var}}" MATCHES "fast-math|-Ofast|unsafe-math|ffp-contract=(fast|on)")
        message(FATAL_ERROR "${flags_var} changes the floating-point rules: ${${flags_var}}")
    endif()
endforeach()

add_library(drelmo_flags INTERFACE)
target_compile_options(drelmo_flags INTERFACE
    -ffp-contract=off
    -fno-fast-math
    -Wall -Wextra -Wpedantic -Wswitch-enum -Wshadow
    $<$<BOOL:${DRELMO_WERROR}>:-Werror>)
