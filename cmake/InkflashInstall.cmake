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
    # updater_keyed_demo trusts the demo keys only: for inksim demo's signed runs.
    install(TARGETS updater updater_keyed_demo RUNTIME
        DESTINATION ${INKFLASH_LIB_DESTINATION}/host COMPONENT tools)
    install(TARGETS fake_eink_preload power_model_preload LIBRARY
        DESTINATION ${INKFLASH_LIB_DESTINATION}/host COMPONENT tools)
    install(TARGETS power_model_tool RUNTIME DESTINATION ${INKFLASH_LIB_DESTINATION}/host
        COMPONENT tools)
    # The armhf pieces come from another build folder; a package without them
    # still runs everything but --arch armhf and --board.
    install(PROGRAMS ${INKSIM_ARMHF_BUILD_DIR}/src/updater ${INKSIM_ARMHF_BUILD_DIR}/src/updater_keyed_demo
        DESTINATION ${INKFLASH_LIB_DESTINATION}/armhf COMPONENT tools OPTIONAL)
    install(FILES ${INKSIM_ARMHF_BUILD_DIR}/sim/fake_eink/libfake_eink_preload.so
        ${INKSIM_ARMHF_BUILD_DIR}/sim/fault/libpower_model_preload.so
        DESTINATION ${INKFLASH_LIB_DESTINATION}/armhf COMPONENT tools OPTIONAL)
    # Their debug information names the build's folders; the host's strip
    # cannot read ARM programs.
    find_program(INKFLASH_ARMHF_STRIP arm-linux-gnueabihf-strip)
    if(INKFLASH_ARMHF_STRIP)
        install(CODE "
            foreach(file updater updater_keyed_demo libfake_eink_preload.so libpower_model_preload.so)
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
    # The demo key pair (its secret half is public: for inksim demo only) and
    # the note that says so, of that pair alone; no reader trusts it but
    # updater_keyed_demo.
    install(FILES sim/demo-keys/demo.pub sim/demo-keys/demo.key
        DESTINATION ${data}/sim/demo-keys COMPONENT tools)
    install(FILES sim/demo-keys/README.installed.md DESTINATION ${data}/sim/demo-keys
        RENAME README.md COMPONENT tools)
elseif(CMAKE_CROSSCOMPILING)
    set(component updater)
    install(TARGETS updater RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT updater)
else()
    return()
endif()

set(package inkflash-${component})
install(FILES ${PROJECT_SOURCE_DIR}/cmake/package/copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
if(component STREQUAL tools)
    # The references a release engineer reads beside the manual pages, as
    # tools/share makes them for an installation.
    install(DIRECTORY ${PROJECT_BINARY_DIR}/tools/share/doc/
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT tools)
endif()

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
    # The text below the summary, in Debian's form (a blank line as ".").
    # CPack writes it into a CMake file of its own: no double quotes in it.
    set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[inkflash is the firmware updater of an ARM Linux e-book reader with an e-ink
panel and one eMMC; it writes up to eight module images from an update
package to fixed places of the eMMC.
.
inkpkg makes update packages (from flags or a manifest), lists their
sections with the SHA-256 of each image, checks them for every fault the
updater would meet, verifies their minisign signatures as a keyed updater
does, extracts images, reads the info block of an eMMC image, and plans
what the updater will write on a given eMMC before a package ships.
.
inksim runs the real updater (host or armhf build) on a simulated reader in
a private sandbox, start after start through its mid-update reboot, keeps
the e-ink panel's frames as PNG pictures and reports what changed on the
eMMC, as text, JSON or JUnit XML; it cuts the power at every device write to
check that no cut leaves a broken version record, and runs on an emulated
ARM board too. The demo (inksim demo) shows a factory install, a field
update and a signed update with the keyed demo updater.
.
Manual pages inkpkg(1) and inksim(1); references in
/usr/share/doc/inkflash-tools/.]=])
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
    # Libraries from the host programs (host-depends.cmake); the rest is what
    # inksim and its scripts run.
    set(CPACK_INKFLASH_HOST_PROGRAMS ${PROJECT_BINARY_DIR}/inkflash-host-programs)
    file(GENERATE OUTPUT ${CPACK_INKFLASH_HOST_PROGRAMS} CONTENT
        "$<TARGET_FILE:inkpkg>;$<TARGET_FILE:inksim>;$<TARGET_FILE:updater>;$<TARGET_FILE:updater_keyed_demo>;$<TARGET_FILE:fake_eink_preload>\n")
    set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package/host-depends.cmake)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS
        "bash, coreutils, util-linux, mount, fdisk, dosfstools")
    # --arch armhf runs the ARM updater under qemu-arm with the cross C++ runtime.
    # inksim demo signs its package with minisign for the keyed runs.
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
        "qemu-user, libc6-armhf-cross, libstdc++6-armhf-cross, minisign")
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
