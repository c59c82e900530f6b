# inkflash_refuse_downgrade(OUT KEYS VALUE): whether the updater built with
# the trusted keys file KEYS refuses packages older than the reader's record.
# VALUE is INKFLASH_REFUSE_DOWNGRADE: empty follows the keys (ON with keys,
# OFF without); ON without keys stops the configure.
function(inkflash_refuse_downgrade out keys value)
    if("${value}" STREQUAL "")
        if(keys)
            set(result ON)
        else()
            set(result OFF)
        endif()
    elseif(value)
        if(NOT keys)
            message(FATAL_ERROR "INKFLASH_REFUSE_DOWNGRADE is ${value} but INKFLASH_TRUSTED_KEYS "
                "is not set: only an updater that checks signatures can refuse downgrades, "
                "since without them a package's versions prove nothing (the unkeyed updater "
                "keeps its version rule); set INKFLASH_TRUSTED_KEYS, or INKFLASH_REFUSE_DOWNGRADE "
                "to OFF or empty")
        endif()
        set(result ON)
    else()
        set(result OFF)
    endif()
    set(${out} ${result} PARENT_SCOPE)
endfunction()

# cmake -DKEYS=... -DVALUE=... -P this file: prints the decision (for the tests).
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    inkflash_refuse_downgrade(result "${KEYS}" "${VALUE}")
    message("refuse downgrade: ${result}")
endif()
