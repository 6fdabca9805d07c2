# The libraries of the Windows build, none of them from the build machine's /usr/include:
# - Boost (Asio, Beast, JSON, System) and fmt as header-only libraries from Debian's headers,
#   reached through a folder that links to just those two header trees;
# - OpenSSL 3 and qrcodegen built for mingw from Debian's source packages by
#   scripts/win_deps.sh, which keeps them in a cache outside the clone.

set(TOLVANE_HOST_INCLUDE /usr/include CACHE PATH "where Debian's Boost and fmt headers are")
set(header_dir ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${header_dir})
foreach(tree boost fmt)
  if(NOT EXISTS ${TOLVANE_HOST_INCLUDE}/${tree})
    message(FATAL_ERROR "${TOLVANE_HOST_INCLUDE}/${tree} is missing: run scripts/setup.sh")
  endif()
  file(CREATE_LINK ${TOLVANE_HOST_INCLUDE}/${tree} ${header_dir}/${tree} SYMBOLIC)
endforeach()

if(NOT TOLVANE_WIN_OPENSSL OR NOT TOLVANE_WIN_QRCODEGEN)
  message(STATUS "Finding or building OpenSSL and qrcodegen for Windows (scripts/win_deps.sh)")
  execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/win_deps.sh
                  OUTPUT_VARIABLE deps RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "scripts/win_deps.sh failed")
  endif()
  string(REGEX MATCH "OPENSSL=([^\n]*)" _ "${deps}")
  set(TOLVANE_WIN_OPENSSL ${CMAKE_MATCH_1} CACHE PATH "OpenSSL built for mingw")
  string(REGEX MATCH "QRCODEGEN=([^\n]*)" _ "${deps}")
  set(TOLVANE_WIN_QRCODEGEN ${CMAKE_MATCH_1} CACHE PATH "qrcodegen built for mingw")
endif()

add_library(tolvane_deps INTERFACE)
target_include_directories(tolvane_deps SYSTEM INTERFACE
  ${header_dir} ${TOLVANE_WIN_OPENSSL}/include ${TOLVANE_WIN_QRCODEGEN}/include/qrcodegen)
target_compile_definitions(tolvane_deps INTERFACE
  FMT_HEADER_ONLY BOOST_ALL_NO_LIB BOOST_SYSTEM_USE_UTF8 _POSIX_THREAD_SAFE_FUNCTIONS=200112L
  _WIN32_WINNT=0x0A00 WINVER=0x0A00 NTDDI_VERSION=0x0A000000
  UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(tolvane_deps INTERFACE
  ${TOLVANE_WIN_QRCODEGEN}/lib/libqrcodegencpp.a
  ${TOLVANE_WIN_OPENSSL}/lib/libssl.a ${TOLVANE_WIN_OPENSSL}/lib/libcrypto.a
  ws2_32 mswsock crypt32 bcrypt advapi32 user32 shell32 ole32 Threads::Threads)


# Big objects (Asio and Beast templates), a static runtime, no console window for GUI programs
# is set per target.
add_compile_options(-Wa,-mbig-obj)
add_link_options(-static -static-libgcc -static-libstdc++)
