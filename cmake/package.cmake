# The Debian package (cmake --build build --target package): both programs with their man
# pages, the agent's and the relay's systemd units (neither enabled), the relay's
# /etc/default/tolvane-relay as a conffile, the copyright file and a changelog, and maintainer
# scripts that stop and disable the services on removal and delete the agent service's state on
# purge. Its version comes from the commit it is built from (0.1.0+gitYYYYMMDDHHMMSS.REVISION),
# so every later commit installs over an earlier one. Dependencies come from the libraries the
# programs link (dpkg-shlibdeps).
include(GNUInstallDirs)
install(TARGETS tolvane-agent tolvane-relay RUNTIME DESTINATION bin)

set(TOLVANE_PKG_DIR ${CMAKE_BINARY_DIR}/packaging)
# One version for both platforms: the Windows programs and their installer carry TOLVANE_VERSION too.
set(TOLVANE_BASE_VERSION ${TOLVANE_VERSION})

add_executable(tolvane_unit_gen ${CMAKE_SOURCE_DIR}/packaging/unit_gen.cpp)
target_link_libraries(tolvane_unit_gen PRIVATE tolvane_agent_cmd)
set(TOLVANE_PACKAGED_UNIT ${TOLVANE_PKG_DIR}/tolvane-agent.service)
add_custom_command(OUTPUT ${TOLVANE_PACKAGED_UNIT}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TOLVANE_PKG_DIR}
  COMMAND tolvane_unit_gen /usr/bin/tolvane-agent > ${TOLVANE_PACKAGED_UNIT}
  DEPENDS tolvane_unit_gen
  COMMENT "Writing the packaged systemd unit")
add_custom_target(tolvane_packaged_unit ALL DEPENDS ${TOLVANE_PACKAGED_UNIT})
install(FILES ${TOLVANE_PACKAGED_UNIT} ${CMAKE_SOURCE_DIR}/deploy/tolvane-relay.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/tolvane-relay.default DESTINATION /etc/default RENAME tolvane-relay)

# The version, changelog and man pages of the commit being built, remade on every build (each
# file is only rewritten when it changes).
find_program(TOLVANE_HELP2MAN help2man)
set(TOLVANE_MAN_PAGES ${TOLVANE_PKG_DIR}/tolvane-agent.1.gz ${TOLVANE_PKG_DIR}/tolvane-relay.1.gz)
add_custom_target(tolvane_package_files ALL
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR} -DOUT=${TOLVANE_PKG_DIR} -DBASE_VERSION=${TOLVANE_BASE_VERSION}
          -DAGENT=$<TARGET_FILE:tolvane-agent> -DRELAY=$<TARGET_FILE:tolvane-relay> -DHELP2MAN=${TOLVANE_HELP2MAN}
          -P ${CMAKE_SOURCE_DIR}/cmake/package_files.cmake
  DEPENDS tolvane-agent tolvane-relay
  BYPRODUCTS ${TOLVANE_PKG_DIR}/version.txt ${TOLVANE_PKG_DIR}/changelog.gz ${TOLVANE_MAN_PAGES}
  COMMENT "Writing the package's version, changelog and man pages")
install(FILES ${TOLVANE_PKG_DIR}/changelog.gz ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION share/doc/tolvane)
install(FILES ${TOLVANE_MAN_PAGES} DESTINATION share/man/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VERSION ${TOLVANE_BASE_VERSION})
# cpack reads the version of the build from version.txt when it runs.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/package_version.cmake)
set(TOLVANE_PACKAGE_VERSION_FILE ${TOLVANE_PKG_DIR}/version.txt)
set(CPACK_PACKAGE_VENDOR "Tolvane")
set(CPACK_PACKAGE_CONTACT "Tolvane developers <dev@tolvane.net>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "reach a computer's desktop from anywhere through a relay")
set(CPACK_PACKAGE_DESCRIPTION "Reach a computer's desktop from anywhere through a relay, with no ports opened.
tolvane-agent keeps an outgoing connection to a relay and forwards paired
phones and desktop clients to the local RDP or VNC server over end-to-end TLS;
tolvane-relay is the relay server. Both come with systemd units, not enabled.")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tolvane.net")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# groupadd and useradd for the maintainer scripts (deb-systemd-invoke is essential).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/prerm ${CMAKE_SOURCE_DIR}/packaging/postrm
    ${CMAKE_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
