# Cross-building for 32-bit Windows with the mingw-w64 compilers (posix threads) of Debian.
#
# The dependencies (Qt Core, Network and Test, Thrift's C++ library, libcurl, sqlite3) come from
# the prefix that scripts/windows-toolchain builds; PELORA_WINDOWS_PREFIX (a cache entry or an
# environment variable) names it. scripts/build-windows passes it on.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(triple i686-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_AR ${triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${triple}-ranlib CACHE FILEPATH "")

if(NOT PELORA_WINDOWS_PREFIX AND DEFINED ENV{PELORA_WINDOWS_PREFIX})
  set(PELORA_WINDOWS_PREFIX $ENV{PELORA_WINDOWS_PREFIX})
endif()
set(PELORA_WINDOWS_PREFIX "${PELORA_WINDOWS_PREFIX}" CACHE PATH
    "The prefix of the Windows dependencies (scripts/windows-toolchain)")
# try_compile projects see the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PELORA_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${PELORA_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the prefix's .pc files, never the build machine's.
if(PELORA_WINDOWS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${PELORA_WINDOWS_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
