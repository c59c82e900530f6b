# Writes OUTPUT, a C++ source defining tools::kBuildCommit: the commit the
# source tree at SOURCE_DIR is at, "+changes" when tracked files differ from
# it, or COMMIT when given (a build from an exported tree), else "unknown".
# Run at every build; the file changes only when the commit does.
if(NOT COMMIT)
    set(COMMIT "unknown")
    find_program(GIT git)
    if(GIT)
        execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --verify HEAD
                        OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE
                        RESULT_VARIABLE failed ERROR_QUIET)
        if(NOT failed)
            set(COMMIT ${head})
            # Without optional locks: reading the state must not write the index.
            execute_process(COMMAND ${CMAKE_COMMAND} -E env GIT_OPTIONAL_LOCKS=0
                                    ${GIT} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                            OUTPUT_VARIABLE changes ERROR_QUIET)
            if(changes)
                string(APPEND COMMIT "+changes")
            endif()
        endif()
    endif()
endif()
set(text "// Generated at build time.\nnamespace tools {\nextern const char* const kBuildCommit;\nconst char* const kBuildCommit = \"${COMMIT}\";\n}\n")
if(EXISTS ${OUTPUT})
    file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
    file(WRITE ${OUTPUT} "${text}")
endif()
