# Run as a script at every build: writes OUTPUT, a header naming the project
# VERSION and the commit the source tree SOURCE is at (and whether files
# differ from it), only when that changed, so that a build after a commit
# names the new one and no other build recompiles.
execute_process(COMMAND git -C "${SOURCE}" rev-parse HEAD
    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE failed ERROR_QUIET)
if(failed OR commit STREQUAL "")
    set(commit "unknown (not built from a git checkout)")
else()
    execute_process(COMMAND git -C "${SOURCE}" status --porcelain --untracked-files=no
        OUTPUT_VARIABLE changes ERROR_QUIET)
    if(NOT changes STREQUAL "")
        string(APPEND commit " with local changes")
    endif()
endif()
set(text "// Made by cmake/BuildCommit.cmake at build time.
#pragma once
#define INKFLASH_VERSION \"${VERSION}\"
#define INKFLASH_BUILD_COMMIT \"${commit}\"
")
if(EXISTS "${OUTPUT}")
    file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
    file(WRITE "${OUTPUT}" "${text}")
endif()
