# Install layout and the Debian package.
#
#   cmake --install BUILD [--prefix /usr] [--component service|standin] [--strip]   (honours DESTDIR)
#   cpack --config BUILD/CPackConfig.cmake -B OUT                                 (kestrane_<version>_<arch>.deb)
#
# Component `service`: the binary in <prefix>/sbin, the client kestranectl in <prefix>/bin with
# its manual page and bash completion, the systemd unit in <prefix>/lib/systemd/system
# (systemd reads /usr/lib/systemd/system and /usr/local/lib/systemd/system alike), the example
# configuration and the operator documentation in <prefix>/share/doc/kestrane, and with
# KESTRANE_DOCS_VIEWER the viewer's licence files in <prefix>/share/doc/kestrane/redoc.
# Component `standin`, only with KESTRANE_INSTALL_STANDIN_TOOLS=ON (for test hosts without the
# panel): unitspawn, limitexec and unithost in <prefix>/libexec/kestrane; point the configuration's
# `tools: {dir}` there.
include(GNUInstallDirs)

option(KESTRANE_INSTALL_STANDIN_TOOLS "Install the stand-in tools (unitspawn, limitexec, unithost) for test hosts" OFF)
set(KESTRANE_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit is installed; relative paths are under the install prefix")

set(KESTRANE_EXAMPLES_DIR ${CMAKE_INSTALL_DOCDIR}/examples)
set(KESTRANE_STANDIN_TOOLS_DIR ${CMAKE_INSTALL_LIBEXECDIR}/kestrane)

# The unit names the binary and the documentation by absolute path, so it is filled in for the
# prefix at install time (the build tree's copy is for the prefix given at configure time; a
# different --prefix at install time gets its own copy).
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(KESTRANE_SBINDIR \"\${prefix}/${CMAKE_INSTALL_SBINDIR}\")
  set(KESTRANE_DOCDIR \"\${prefix}/${CMAKE_INSTALL_DOCDIR}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/kestrane.service.in\"
                 \"${PROJECT_BINARY_DIR}/packaging/kestrane.service\" @ONLY)
" COMPONENT service)

install(TARGETS kestrane RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT service)
install(TARGETS kestranectl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT service)
install(FILES ${PROJECT_BINARY_DIR}/src/ctl/kestranectl.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT service)
install(FILES src/ctl/kestranectl.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME kestranectl COMPONENT service)
install(FILES ${PROJECT_BINARY_DIR}/packaging/kestrane.service DESTINATION ${KESTRANE_SYSTEMD_UNIT_DIR}
        COMPONENT service)
install(FILES packaging/kestrane.yml DESTINATION ${KESTRANE_EXAMPLES_DIR} COMPONENT service)
install(FILES docs/operations.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT service)
# The documentation viewer carried in the binary (KESTRANE_DOCS_VIEWER): its licence and the
# notices of what its bundle contains.
if(KESTRANE_DOCS_VIEWER)
  get_property(viewer_dir GLOBAL PROPERTY KESTRANE_DOCS_VIEWER_DIR)
  install(FILES ${viewer_dir}/LICENSE ${viewer_dir}/redoc.standalone.js.LICENSE.txt
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/redoc COMPONENT service)
endif()

if(KESTRANE_INSTALL_STANDIN_TOOLS AND TARGET unitspawn)
  install(TARGETS unitspawn limitexec unithost RUNTIME DESTINATION ${KESTRANE_STANDIN_TOOLS_DIR} COMPONENT standin)
endif()

# One binary package with every installed component. Its dependencies are the shared libraries
# the binary links (found by dpkg-shlibdeps), plus the system bus and systemd, which the service
# talks to, and the helpers the maintainer scripts call.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Orvex panel developers <kestrane@orvex.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "task-execution back end of the Orvex hosting control panel")
set(CPACK_PACKAGE_DESCRIPTION
    "Kestrane takes tasks (command lines) over a REST API on a UNIX socket,\n"
    "stores them in SQLite and runs every try as a systemd transient unit,\n"
    "within per-tag concurrency limits.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
# Installed with DESTDIR into the staging tree and the prefix /usr, so that the unit's paths
# are the installed ones.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "systemd, default-dbus-system-bus | dbus-system-bus, init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
