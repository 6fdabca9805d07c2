# Linux: the agent runs as a systemd service and reports to systemd through libsystemd.
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
target_link_libraries(tolvane_agent_cmd PUBLIC PkgConfig::SYSTEMD)
