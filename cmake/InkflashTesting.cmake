# Test plumbing shared by every test directory.
#
# inkflash_add_gtest(NAME src... [SANDBOXED] [LABELS label...] [LIBS lib...])
#   A GoogleTest binary registered test by test. SANDBOXED binaries touch the
#   board's fixed paths (/dev, /sys, /mnt) and therefore always run inside a
#   fresh temporary device sandbox, discovery included.
#
# Every test carries CTest labels (ctest -L): `unit` (in-process, seconds for
# all of them), `sandbox` (the device sandbox or the real updater in it),
# `campaign` (power-cut campaigns), `browser` (a headless browser), and in the
# armhf build also `armhf`. Without LABELS a binary is `sandbox` when it is
# SANDBOXED or links the updater harness, else `unit`.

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

# The labels of a test: `labels` and, in the armhf build, `armhf`.
function(inkflash_test_labels out)
    set(labels ${ARGN})
    if(CMAKE_CROSSCOMPILING)
        list(APPEND labels armhf)
    endif()
    set(${out} ${labels} PARENT_SCOPE)
endfunction()

# Labels for tests registered with add_test: inkflash_label_tests(label TEST...).
function(inkflash_label_tests label)
    inkflash_test_labels(labels ${label})
    set_tests_properties(${ARGN} PROPERTIES LABELS "${labels}")
endfunction()

# The discovered tests of a binary get their labels when ctest reads them
# (gtest_discover_tests takes no list as a property value); a host case
# named for armhf (it runs the armhf build) is `armhf` too.
function(inkflash_label_discovered_tests name)
    set(labels ${ARGN})
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(CONFIGURE OUTPUT ${script} CONTENT [[
foreach(test IN LISTS @name@_TESTS)
    set(labels @labels@)
    if(test MATCHES "armhf")
        list(APPEND labels armhf)
        list(REMOVE_DUPLICATES labels)
    endif()
    set_tests_properties("${test}" PROPERTIES LABELS "${labels}")
endforeach()
]] @ONLY)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

function(inkflash_add_gtest name)
    cmake_parse_arguments(ARG "SANDBOXED;CUSTOM_MAIN" "" "LIBS;LABELS" ${ARGN})
    if(NOT ARG_LABELS)
        if(ARG_SANDBOXED OR "updater_harness" IN_LIST ARG_LIBS)
            set(ARG_LABELS sandbox)
        else()
            set(ARG_LABELS unit)
        endif()
    endif()
    inkflash_test_labels(labels ${ARG_LABELS})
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
    inkflash_label_discovered_tests(${name} ${labels})
endfunction()
