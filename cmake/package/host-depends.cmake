# Read by cpack (CPACK_PROJECT_CONFIG_FILE): the libraries the host programs
# need, from dpkg-shlibdeps, before the fixed dependencies. CPack's own
# shlibdeps would read the package's armhf programs too and fail on them.
file(READ "${CPACK_INKFLASH_HOST_PROGRAMS}" programs)
string(STRIP "${programs}" programs)
set(work "${CPACK_TOPLEVEL_DIRECTORY}/shlibdeps")
file(MAKE_DIRECTORY "${work}/debian")
file(TOUCH "${work}/debian/control")
set(arguments)
foreach(program ${programs})
    list(APPEND arguments -e ${program})
endforeach()
execute_process(COMMAND dpkg-shlibdeps -O --ignore-missing-info ${arguments}
    WORKING_DIRECTORY "${work}" OUTPUT_VARIABLE found ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
string(REGEX REPLACE "^shlibs:Depends=([^\n]*).*" "\\1" libraries "${found}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${libraries}, ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
