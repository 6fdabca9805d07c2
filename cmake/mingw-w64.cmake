# Cross-builds the Windows programs with Debian's mingw-w64 (the posix-thread compilers):
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TOLVANE_MINGW_HOST x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${TOLVANE_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOLVANE_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${TOLVANE_MINGW_HOST}-windres)

# Libraries and headers come only from the mingw sysroot and the folders the build names
# itself; the build machine's /usr/include is never searched.
set(CMAKE_FIND_ROOT_PATH /usr/${TOLVANE_MINGW_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests built for Windows run under Wine.
find_program(TOLVANE_WINE NAMES wine wine64)
if(TOLVANE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TOLVANE_WINE})
endif()
