# Debian packages of the programs, one command each:
#   cmake --build --preset default --target package   # amd64
#   cmake --build --preset arm     --target package   # armhf
#   cmake --build --preset arm64   --target package   # arm64
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sysfs-monitors)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT
    "sysfs-monitors developers <maintainers@users.noreply.c-seed-f5732bbf.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "console monitors for a board's converter and button")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "voltprobe prints the voltage on channel 0 of the board's 12-bit, 1.8 V
analog-to-digital converter twice a second, read through the kernel's IIO
sysfs attribute. presswatch prints a line each time the button on GPIO line
30 is pressed, waiting for edges on its sysfs value attribute.

monitors-board sets the GPIO line up at boot and checks that the board gives
both monitors what they read. systemd units run the monitors unprivileged,
their output going to the journal. vboard, statically linked, records the
board's inputs for replay on a desk, where it also runs the monitors on a
virtual board. main.o is voltprobe's relocatable object module.")
# The libraries with the versions the binaries need, from dpkg-shlibdeps on
# a native build; and deb-systemd-helper and deb-systemd-invoke, for the
# maintainer scripts. A cross build's libraries belong to the cross
# toolchain's packages, which dpkg-shlibdeps cannot map to the board's:
# there the versions are those it finds for the same sources natively (the
# programs use the same symbols on every architecture), and
# scripts/package.sh checks them against the binaries' symbol versions.
set(MONITORS_LIBRARY_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 5.2)")
if(CMAKE_CROSSCOMPILING)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "${MONITORS_LIBRARY_DEPENDS}, init-system-helpers (>= 1.54~)")
else()
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/deploy/debian/postinst ${PROJECT_SOURCE_DIR}/deploy/debian/prerm
    ${PROJECT_SOURCE_DIR}/deploy/debian/postrm ${PROJECT_SOURCE_DIR}/deploy/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The programs lose their symbols; main.o keeps them, being an object module
# to link from.
set(CPACK_STRIP_FILES ${CMAKE_INSTALL_BINDIR}/voltprobe ${CMAKE_INSTALL_BINDIR}/presswatch
                      ${CMAKE_INSTALL_BINDIR}/vboard ${CMAKE_INSTALL_SBINDIR}/monitors-board-bridge)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()

# The package's documents: copyright and changelog, as Debian keeps them.
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_PACKAGE_NAME})
set(changelog ${PROJECT_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${changelog}
                   COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" sh
                           ${PROJECT_SOURCE_DIR}/deploy/debian/changelog ${changelog}
                   DEPENDS ${PROJECT_SOURCE_DIR}/deploy/debian/changelog VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${changelog})
install(FILES ${PROJECT_SOURCE_DIR}/deploy/debian/copyright ${changelog} DESTINATION ${doc_dir})
install(FILES ${PROJECT_SOURCE_DIR}/deploy/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${CPACK_PACKAGE_NAME})
# A package without the manual pages is made only when the build was asked
# for without them (MONITORS_WITH_MANUAL_PAGES=OFF): where scdoc was
# missing, packaging stops before it makes one, saying why.
if(MONITORS_WITH_MANUAL_PAGES AND MONITORS_MANUAL_PAGES_MISSING)
    set(refusal ${PROJECT_BINARY_DIR}/package-without-manual-pages.cmake)
    file(WRITE ${refusal}
         "message(FATAL_ERROR \"the package would have no manual pages: "
         "${MONITORS_MANUAL_PAGES_MISSING}; install them and configure again, or configure with "
         "-DMONITORS_WITH_MANUAL_PAGES=OFF (scripts/package.sh --without-manual-pages) for a "
         "package without them\")\n")
    set(CPACK_PRE_BUILD_SCRIPTS ${refusal})
endif()
include(CPack)
