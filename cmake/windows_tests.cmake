# The unit tests that run on Windows, built with GoogleTest from the sources Debian ships and
# run under Wine (the toolchain file names it as the emulator). Each program is one CTest test:
# every start under Wine costs a second or more.
set(TOLVANE_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${TOLVANE_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

enable_testing()
# The portable packages, the platform layers these builds have, and the data path: the wire
# codec and the tunnel's sockets, TLS, streams and WebSockets (all but the interop test, whose
# peer is a Python program started the Linux way).
foreach(name base identity pairing control platform elevation wire tunnel)
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*.cpp)
  list(FILTER test_sources EXCLUDE REGEX "${TOLVANE_OTHER_TEST_FORM}")
  list(FILTER test_sources EXCLUDE REGEX "/interop_test\\.cpp$")
  add_executable(test_${name} ${test_sources})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE tolvane_agent_cmd gtest_main gmock)
  target_compile_definitions(test_${name} PRIVATE TOLVANE_AGENT_BIN="$<TARGET_FILE:tolvane-agent>"
                             TOLVANE_TRAY_BIN="$<TARGET_FILE:tolvane-tray>")
  add_dependencies(test_${name} tolvane-agent tolvane-tray)
  if(name STREQUAL "platform")
    target_compile_definitions(test_platform PRIVATE TOLVANE_VERSION="${TOLVANE_VERSION}")
    target_link_libraries(test_platform PRIVATE version)
  endif()
  target_precompile_headers(test_${name} REUSE_FROM tolvane_base)
  if(TOLVANE_UNITY_TESTS)
    set_target_properties(test_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  endif()
  add_test(NAME ${name} COMMAND test_${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endforeach()

# What the Wine tests of the service read back from the service control manager.
add_executable(svcquery ${CMAKE_SOURCE_DIR}/tests/wine/svcquery_win.cpp)
target_compile_options(svcquery PRIVATE -municode)
target_link_options(svcquery PRIVATE -municode)
target_link_libraries(svcquery PRIVATE advapi32)

# A program that serves a pipe name in the agent's place, for the control tests' callers.
add_executable(pipeserver ${CMAKE_SOURCE_DIR}/tests/wine/pipeserver_win.cpp)
target_compile_options(pipeserver PRIVATE -municode)
target_link_options(pipeserver PRIVATE -municode)
add_dependencies(test_control pipeserver)

# What the Wine tests start programs through to run them without administrator rights.
add_executable(limited ${CMAKE_SOURCE_DIR}/tests/wine/limited_win.cpp)
target_compile_options(limited PRIVATE -municode)
target_link_options(limited PRIVATE -municode)
target_link_libraries(limited PRIVATE advapi32)

# The installer as a release makes it, signed with a certificate made for the run and verified.
add_test(NAME installer COMMAND bash ${CMAKE_SOURCE_DIR}/tests/installer/check_installer.sh ${CMAKE_BINARY_DIR})
set_tests_properties(installer PROPERTIES TIMEOUT 300)
