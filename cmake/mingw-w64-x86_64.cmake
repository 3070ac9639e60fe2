# Cross-builds for 64-bit Windows with Debian's mingw-w64 (posix threads).
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DCV_WINDOWS_DEPS_PREFIX=<the prefix scripts/bootstrap-windows.sh prints> -B build-windows
# Programs built for the target run through Wine wherever the build or CTest
# runs them (set CV_WINDOWS_NO_EMULATOR in the environment to leave that out).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_triple x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)
set(PKG_CONFIG_EXECUTABLE ${_triple}-pkg-config CACHE FILEPATH "")

set(CV_WINDOWS_DEPS_PREFIX "$ENV{CV_WINDOWS_DEPS_PREFIX}" CACHE PATH "the cross-built libraries")
# try_compile projects see only the environment and the variables named here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CV_WINDOWS_DEPS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${CV_WINDOWS_DEPS_PREFIX})
set(CMAKE_PREFIX_PATH ${CV_WINDOWS_DEPS_PREFIX})
# Libraries, headers and packages come from the target's trees only; the
# build's own tools (windres, wx-config, python) come from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(NOT DEFINED ENV{CV_WINDOWS_NO_EMULATOR})
  find_program(CV_WINE wine)
  if(CV_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CV_WINE})
  endif()
endif()
