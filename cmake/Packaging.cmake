# Installation and the Debian package:
#
#   cmake --install build/default --prefix /usr      (DESTDIR works as usual)
#   cpack --config build/default/CPackConfig.cmake -G DEB
#
# The rules only run at install time, so the normal build does no more work.
# Private parts (the tunnel helper, the core library) live under
# <prefix>/lib/kelo; systemd and polkit only look in their own system folders,
# so the units and the action go there whatever the prefix.
include(GNUInstallDirs)

set(KELO_PRIVATE_SUBDIR lib/kelo)
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_get_variable(_kelo_unit_dir systemd systemdsystemunitdir)
endif()
if(NOT _kelo_unit_dir)
  set(_kelo_unit_dir /lib/systemd/system)
endif()
set(KELO_SYSTEMD_UNIT_DIR ${_kelo_unit_dir} CACHE PATH "Where the tunnel helper's systemd units are installed")
set(KELO_POLKIT_ACTION_DIR /usr/share/polkit-1/actions CACHE PATH "Where the polkit action is installed")
set(KELO_MAINTAINER "Quarl developers <dev@kelo.example>" CACHE STRING "The Debian package's maintainer")

set(_kelo_pkg ${PROJECT_SOURCE_DIR}/packaging)
set(_kelo_gen ${PROJECT_BINARY_DIR}/packaging)

# The executables find libquarl.so next to the helper, wherever the prefix.
set(_kelo_targets)
foreach(t kelo kelo-headless)
  if(TARGET ${t})
    set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN/../${KELO_PRIVATE_SUBDIR}")
    list(APPEND _kelo_targets ${t})
  endif()
endforeach()
set_target_properties(kelo-tunneld PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS ${_kelo_targets} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS kelo-tunneld RUNTIME DESTINATION ${KELO_PRIVATE_SUBDIR})
install(TARGETS quarl LIBRARY DESTINATION ${KELO_PRIVATE_SUBDIR})

# Files that name the install prefix or must be compressed are made when the
# install runs: the prefix is only known then (cpack installs into /usr).
configure_file(${_kelo_pkg}/changelog.in ${_kelo_gen}/changelog @ONLY)
install(CODE "
  set(KELO_PRIVATE_DIR \"\${CMAKE_INSTALL_PREFIX}/${KELO_PRIVATE_SUBDIR}\")
  configure_file(\"${_kelo_pkg}/kelo-tunneld.service.in\" \"${_kelo_gen}/kelo-tunneld.service\" @ONLY)
  foreach(f \"${_kelo_gen}/changelog\" \"${_kelo_pkg}/kelo.1\" \"${_kelo_pkg}/kelo-headless.1\")
    get_filename_component(n \"\${f}\" NAME)
    execute_process(COMMAND gzip -9n -c \"\${f}\" OUTPUT_FILE \"${_kelo_gen}/\${n}.gz\" COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
")
install(FILES ${_kelo_gen}/kelo-tunneld.service ${_kelo_pkg}/kelo-tunneld.socket
        DESTINATION ${KELO_SYSTEMD_UNIT_DIR})
install(FILES ${_kelo_pkg}/org.kelo.tunnel.policy DESTINATION ${KELO_POLKIT_ACTION_DIR})
install(FILES ${_kelo_pkg}/kelo.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/app/qt/icons/Logo.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME kelo.svg)
install(FILES ${_kelo_gen}/kelo.1.gz ${_kelo_gen}/kelo-headless.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_kelo_pkg}/copyright ${_kelo_gen}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kelo)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KELO_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop VPN client")
set(CPACK_PACKAGE_DESCRIPTION "Kelo signs in to a Kelo subscription and routes this computer's traffic
through its servers, by rules, from a window and a tray menu.

The package holds the application (kelo), its command-line form
(kelo-headless) and the privileged tunnel helper, started by systemd
socket activation and authorised through polkit.")
# The install prefix, not a staging path, is what cpack's install sees, so the
# generated unit names the real helper path.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CPACK_PACKAGING_INSTALL_PREFIX}/${KELO_PRIVATE_SUBDIR})
# What the libraries do not name: the helper's system bus and polkit, the
# userspace TCP (lwIP, loaded at run time, one copy per WireGuard tunnel),
# the Chinese texts' font, the SVG image plugin and the QML modules the
# screens import.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "dbus, polkitd, liblwip0, fonts-noto-cjk | fonts-wqy-microhei, libqt6svg6, qml6-module-qtqml, qml6-module-qtqml-workerscript, qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-layouts, qml6-module-qtquick-templates, qml6-module-qtquick-window")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_kelo_pkg}/debian/postinst ${_kelo_pkg}/debian/prerm ${_kelo_pkg}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
