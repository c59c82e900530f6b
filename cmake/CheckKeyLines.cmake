# The key lines of a trusted keys file, each decoded by the updater's own
# parser (algorithm, key ID, 32-byte key), built for the build machine into
# WORK_DIR. A line that is no key stops with its file and line number.
#
# As a script: cmake -DKEYS_FILE=... -DSOURCE_DIR=... -DWORK_DIR=... -P CheckKeyLines.cmake
function(inkflash_check_key_lines keys_file source_dir work_dir out_var)
    set(checker ${work_dir}/check-key-lines)
    set(sources ${source_dir}/cmake/check-key-lines.cpp ${source_dir}/src/package/Signature.cpp)
    set(stale FALSE)
    foreach(source IN LISTS sources)
        if(NOT EXISTS ${checker} OR ${source} IS_NEWER_THAN ${checker})
            set(stale TRUE)
        endif()
    endforeach()
    if(stale)
        find_program(INKFLASH_BUILD_CXX NAMES c++ g++ REQUIRED)
        file(MAKE_DIRECTORY ${work_dir})
        # Built under a name of its own and renamed: checks may run side by side.
        string(RANDOM LENGTH 12 suffix)
        execute_process(
            COMMAND ${INKFLASH_BUILD_CXX} -std=c++17 -O1 -I${source_dir}/src ${sources}
                -lsodium -o ${checker}.${suffix}
            RESULT_VARIABLE result ERROR_VARIABLE error)
        if(NOT result EQUAL 0)
            message(FATAL_ERROR "the key line check cannot be built: ${error}")
        endif()
        file(RENAME ${checker}.${suffix} ${checker})
    endif()
    execute_process(COMMAND ${checker} ${keys_file}
        RESULT_VARIABLE result OUTPUT_VARIABLE lines ERROR_VARIABLE error)
    if(NOT result EQUAL 0)
        string(STRIP "${error}" error)
        message(FATAL_ERROR "${error}")
    endif()
    string(STRIP "${lines}" lines)
    string(REPLACE "\n" ";" lines "${lines}")
    set(${out_var} "${lines}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
    inkflash_check_key_lines(${KEYS_FILE} ${SOURCE_DIR} ${WORK_DIR} lines)
    message(STATUS "key lines: ${lines}")
endif()
