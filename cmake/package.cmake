# The Debian package (cmake --build build --target package): both programs, and the agent's
# systemd unit, not enabled. Dependencies come from the libraries the programs link
# (dpkg-shlibdeps).
install(TARGETS tolvane-agent tolvane-relay RUNTIME DESTINATION bin)

add_executable(tolvane_unit_gen ${CMAKE_SOURCE_DIR}/packaging/unit_gen.cpp)
target_link_libraries(tolvane_unit_gen PRIVATE tolvane_agent_cmd)
set(TOLVANE_PACKAGED_UNIT ${CMAKE_BINARY_DIR}/packaging/tolvane-agent.service)
add_custom_command(OUTPUT ${TOLVANE_PACKAGED_UNIT}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND tolvane_unit_gen /usr/bin/tolvane-agent > ${TOLVANE_PACKAGED_UNIT}
  DEPENDS tolvane_unit_gen
  COMMENT "Writing the packaged systemd unit")
add_custom_target(tolvane_packaged_unit ALL DEPENDS ${TOLVANE_PACKAGED_UNIT})
install(FILES ${TOLVANE_PACKAGED_UNIT} DESTINATION lib/systemd/system)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VERSION 0.1.0)
set(CPACK_PACKAGE_VENDOR "Tolvane")
set(CPACK_PACKAGE_CONTACT "Tolvane developers <dev@tolvane.net>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Reach a computer's desktop from anywhere through a relay, with no ports opened")
set(CPACK_PACKAGE_DESCRIPTION "tolvane-agent keeps an outgoing connection to a relay and forwards paired phones and \
desktop clients to the local RDP or VNC server over end-to-end TLS; tolvane-relay is the relay server.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
