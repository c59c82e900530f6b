# Install rules and Debian packages (CPack). Two packages, one per build:
#   inkflash-tools    (a host build)  inkpkg, inksim and all that inksim runs:
#                     the sandbox, the stand-ins, the emulated board's sources,
#                     the host updater and fake e-ink driver, and the armhf ones
#                     when the armhf build beside this one has them
#   inkflash-updater  (the armhf build) the device program
# inksim finds its pieces relative to its own place (tools/inksim/Layout.h):
# the paths below must match kInstalledDataDir and kInstalledLibDir there.
include(GNUInstallDirs)
set(INKFLASH_DATA_DESTINATION share/inkflash)
set(INKFLASH_LIB_DESTINATION lib/inkflash)

if(INKFLASH_TOOLS)
    set(component tools)
    install(TARGETS inkpkg inksim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
    install(TARGETS updater RUNTIME DESTINATION ${INKFLASH_LIB_DESTINATION}/host COMPONENT tools)
    install(TARGETS fake_eink_preload power_model_preload LIBRARY
        DESTINATION ${INKFLASH_LIB_DESTINATION}/host COMPONENT tools)
    install(TARGETS power_model_tool RUNTIME DESTINATION ${INKFLASH_LIB_DESTINATION}/host
        COMPONENT tools)
    # The armhf pieces come from another build folder; a package without them
    # still runs everything but --arch armhf and --board.
    install(PROGRAMS ${INKSIM_ARMHF_BUILD_DIR}/src/updater
        DESTINATION ${INKFLASH_LIB_DESTINATION}/armhf COMPONENT tools OPTIONAL)
    install(FILES ${INKSIM_ARMHF_BUILD_DIR}/sim/fake_eink/libfake_eink_preload.so
        ${INKSIM_ARMHF_BUILD_DIR}/sim/fault/libpower_model_preload.so
        DESTINATION ${INKFLASH_LIB_DESTINATION}/armhf COMPONENT tools OPTIONAL)
    # Their debug information names the build's folders; the host's strip
    # cannot read ARM programs.
    find_program(INKFLASH_ARMHF_STRIP arm-linux-gnueabihf-strip)
    if(INKFLASH_ARMHF_STRIP)
        install(CODE "
            foreach(file updater libfake_eink_preload.so libpower_model_preload.so)
                set(path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${INKFLASH_LIB_DESTINATION}/armhf/\${file}\")
                if(EXISTS \"\${path}\")
                    execute_process(COMMAND ${INKFLASH_ARMHF_STRIP} --strip-unneeded \"\${path}\"
                        COMMAND_ERROR_IS_FATAL ANY)
                endif()
            endforeach()" COMPONENT tools)
    endif()

    # The data folder mirrors the parts of the source tree that the scripts
    # reach relative to their own place.
    set(data ${INKFLASH_DATA_DESTINATION})
    install(PROGRAMS sim/sandbox/inkflash-sandbox sim/sandbox/make-board sim/sandbox/release-board
        DESTINATION ${data}/sim/sandbox COMPONENT tools)
    install(DIRECTORY sim/standins/ DESTINATION ${data}/sim/standins COMPONENT tools
        USE_SOURCE_PERMISSIONS)
    install(DIRECTORY sim/board/ DESTINATION ${data}/sim/board COMPONENT tools
        USE_SOURCE_PERMISSIONS)
    install(FILES src/display/eink_requests.h DESTINATION ${data}/src/display COMPONENT tools)
elseif(CMAKE_CROSSCOMPILING)
    set(component updater)
    install(TARGETS updater RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT updater)
else()
    return()
endif()

set(package inkflash-${component})
install(FILES ${PROJECT_SOURCE_DIR}/cmake/package/copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${package})
set(CPACK_PACKAGE_VENDOR inkflash)
set(CPACK_PACKAGE_CONTACT "inkflash developers <inkflash@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL ${component})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_STRIP_FILES ON)
if(component STREQUAL tools)
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
        "update package tools and a simulated e-book reader for inkflash")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
    # Libraries from the host programs (host-depends.cmake); the rest is what
    # inksim and its scripts run.
    set(CPACK_INKFLASH_HOST_PROGRAMS ${PROJECT_BINARY_DIR}/inkflash-host-programs)
    file(GENERATE OUTPUT ${CPACK_INKFLASH_HOST_PROGRAMS} CONTENT
        "$<TARGET_FILE:inkpkg>;$<TARGET_FILE:inksim>;$<TARGET_FILE:updater>;$<TARGET_FILE:fake_eink_preload>\n")
    set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package/host-depends.cmake)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS
        "bash, coreutils, util-linux, mount, fdisk, dosfstools")
    # --arch armhf runs the ARM updater under qemu-arm with the cross C++ runtime.
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
        "qemu-user, libc6-armhf-cross, libstdc++6-armhf-cross")
    # --board builds and boots an ARM kernel (sim/board/install-deps).
    set(CPACK_DEBIAN_PACKAGE_SUGGESTS
        "qemu-system-arm, device-tree-compiler, cpio, kmod, g++-arm-linux-gnueabihf")
else()
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater of the e-book reader")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
    # The host's dpkg-shlibdeps cannot read the armhf libraries' symbols:
    # these are the newest symbol versions the program asks for (GLIBC_2.34,
    # GLIBCXX_3.4.21, GCC_3.5).
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 5.2), libgcc-s1 (>= 3.5)")
endif()
include(CPack)
