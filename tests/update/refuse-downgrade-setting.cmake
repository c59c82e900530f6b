# INKFLASH_REFUSE_DOWNGRADE as the configure decides it, one row per
# combination: keys file, value given, what the configure does.
# cmake -DMODULE=cmake/InkflashRefuseDowngrade.cmake -P this file
cmake_minimum_required(VERSION 3.25)
set(rows
    "||refuse downgrade: OFF"
    "/keys||refuse downgrade: ON"
    "/keys|OFF|refuse downgrade: OFF"
    "/keys|ON|refuse downgrade: ON"
    "|OFF|refuse downgrade: OFF"
    "|ON|INKFLASH_TRUSTED_KEYS is not set: only an updater that checks signatures")
foreach(row IN LISTS rows)
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 0 keys)
    list(GET fields 1 value)
    list(GET fields 2 expected)
    execute_process(COMMAND ${CMAKE_COMMAND} -DKEYS=${keys} -DVALUE=${value} -P ${MODULE}
        RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    string(REGEX REPLACE "[ \n]+" " " said "${out}${err}")
    # Only the refusal stops the configure.
    if(expected MATCHES "^refuse downgrade" AND NOT status EQUAL 0)
        message(SEND_ERROR "keys '${keys}', value '${value}': stopped (${status})")
    elseif(NOT expected MATCHES "^refuse downgrade" AND status EQUAL 0)
        message(SEND_ERROR "keys '${keys}', value '${value}': did not stop")
    endif()
    string(FIND "${said}" "${expected}" at)
    if(at EQUAL -1)
        message(SEND_ERROR "keys '${keys}', value '${value}': said '${said}', expected '${expected}'")
    endif()
endforeach()
