# Cross-builds for 64-bit Windows with Debian's MinGW-w64 (posix threads: the win32-threads
# variant has no std::mutex). Programs run under wine, tests included.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# The Windows libraries built from Debian's sources (scripts/windows-deps.sh) and Debian's own
# MinGW-w64 zlib; nothing of the Linux system.
get_filename_component(_windows_deps "${CMAKE_CURRENT_LIST_DIR}/../build-windows/deps" ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH "${_windows_deps}" /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${_windows_deps}/lib/pkgconfig:/usr/x86_64-w64-mingw32/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(OPENSSL_USE_STATIC_LIBS ON)

# Everything static, the compiler's own runtime too: a program is one .exe without MinGW DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# What the static OpenSSL and libcurl need of Windows, after everything else on the line.
set(CMAKE_C_STANDARD_LIBRARIES "-lws2_32 -lcrypt32 -lbcrypt -ladvapi32 -luser32")
set(CMAKE_CXX_STANDARD_LIBRARIES "-lws2_32 -lcrypt32 -lbcrypt -ladvapi32 -luser32")

find_program(WINE_PROGRAM wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${WINE_PROGRAM}")
