# Test plumbing shared by every test directory.
#
# inkflash_add_gtest(NAME src... [SANDBOXED] [LIBS lib...])
#   A GoogleTest binary registered test by test. SANDBOXED binaries touch the
#   board's fixed paths (/dev, /sys, /mnt) and therefore always run inside a
#   fresh temporary device sandbox, discovery included.

set(INKFLASH_SANDBOX ${PROJECT_SOURCE_DIR}/sim/sandbox/inkflash-sandbox)
if(CMAKE_CROSSCOMPILING)
    set(INKFLASH_EMULATOR ${CMAKE_CROSSCOMPILING_EMULATOR})
else()
    set(INKFLASH_EMULATOR "")
endif()

function(inkflash_find_gtest)
    if(TARGET GTest::gtest)
        return()
    endif()
    if(CMAKE_CROSSCOMPILING)
        # Debian ships the sources; the target build compiles them (no download).
        set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
        set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
        add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
        foreach(t gtest gtest_main gmock gmock_main)
            target_compile_options(${t} PRIVATE -w)
        endforeach()
    else()
        find_package(GTest REQUIRED)
    endif()
endfunction()

include(GoogleTest)

function(inkflash_add_gtest name)
    cmake_parse_arguments(ARG "SANDBOXED;CUSTOM_MAIN" "" "LIBS" ${ARGN})
    add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
    if(ARG_CUSTOM_MAIN)
        target_link_libraries(${name} PRIVATE GTest::gtest ${ARG_LIBS})
    else()
        target_link_libraries(${name} PRIVATE GTest::gtest_main ${ARG_LIBS})
    endif()
    target_compile_definitions(${name} PRIVATE
        INKFLASH_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        INKFLASH_BINARY_DIR="${PROJECT_BINARY_DIR}")
    if(ARG_SANDBOXED)
        set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR
            ${INKFLASH_SANDBOX} --temp -- ${INKFLASH_EMULATOR})
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST)
endfunction()
