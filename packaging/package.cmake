# The Debian package "update-server": update-server and update-publish, a systemd unit that runs the server as
# its own user, and its settings in /etc/default/update-server.
#   cmake --build build --target package     (or: cd build && cpack -G DEB)
install(TARGETS update-server update-publish RUNTIME DESTINATION bin COMPONENT server)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/update-server.service DESTINATION lib/systemd/system COMPONENT server)
# Absolute: /etc, not <prefix>/etc.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/update-server.default DESTINATION /etc/default RENAME update-server
        COMPONENT server)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME update-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TCP update server and HTTP release publisher of update.exe")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "update-server serves the latest release of each project type to update.exe \
over its TCP protocol;\n update-publish writes the HTTP layout of a release for any static web server.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "update.exe developers <updates@example.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/prerm ${CMAKE_CURRENT_LIST_DIR}/postrm
    ${CMAKE_CURRENT_LIST_DIR}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
