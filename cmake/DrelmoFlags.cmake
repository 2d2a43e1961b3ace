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
    # Fast-math in any spelling, the O-fast level, unsafe maths, or contraction.
    if("${${flags_var}}" MATCHES "fast-math|-O[f]ast|unsafe-math|fp-contract=[f]ast|fp-contract=[o]n")
        message(FATAL_ERROR "${flags_var} changes the floating-point rules: ${${flags_var}}")
    endif()
endforeach()

add_library(drelmo_flags INTERFACE)
target_compile_options(drelmo_flags INTERFACE
    -ffp-contract=off
    -fno-fast-math
    -Wall -Wextra -Wpedantic -Wswitch-enum -Wshadow
    $<$<BOOL:${DRELMO_WERROR}>:-Werror>)

# Sanitizer builds, chosen with DRELMO_SANITIZE:
#   address  AddressSanitizer (with LeakSanitizer) and UndefinedBehaviorSanitizer;
#            any report ends the run
#   thread   ThreadSanitizer
# DRELMO_FUZZ adds libFuzzer's coverage to every target (clang only) and builds the
# fuzz targets in tests/fuzz.
set(DRELMO_SANITIZE "" CACHE STRING "Sanitizer build: address, thread, or empty")
option(DRELMO_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
if(DRELMO_SANITIZE STREQUAL "address")
    set(DRELMO_SANITIZER_FLAGS -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all
                               -fno-omit-frame-pointer)
elseif(DRELMO_SANITIZE STREQUAL "thread")
    set(DRELMO_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT DRELMO_SANITIZE STREQUAL "")
    message(FATAL_ERROR "DRELMO_SANITIZE is address, thread or empty, not '${DRELMO_SANITIZE}'")
endif()
if(DRELMO_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "DRELMO_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
    endif()
    list(APPEND DRELMO_SANITIZER_FLAGS -fsanitize=fuzzer-no-link)
endif()
if(DRELMO_SANITIZER_FLAGS)
    # GCC's instrumentation makes it warn of uninitialised values in the standard
    # library that are not there; those stay warnings.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        list(APPEND DRELMO_SANITIZER_FLAGS -Wno-error=maybe-uninitialized)
    endif()
    target_compile_options(drelmo_flags INTERFACE ${DRELMO_SANITIZER_FLAGS})
    target_link_options(drelmo_flags INTERFACE ${DRELMO_SANITIZER_FLAGS})
endif()
