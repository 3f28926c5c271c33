# Cross build for Windows x86-64 with Debian's mingw-w64 (posix thread model).
#
#   scripts/windows-deps                       # builds the static libraries once
#   cmake -S . -B build/windows -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#   ctest --test-dir build/windows             # runs every test under Wine
#
# The libraries come from the prefix that scripts/windows-deps fills; nothing
# from the Linux side is searched, so a Linux library or header can never be
# picked up by accident. Boost and nlohmann/json are header-only: the project
# reaches them through <deps>/include-hdr, which holds nothing but links to
# those two trees (/usr/include itself must never be on the mingw include path:
# its glibc headers would shadow the mingw C runtime's).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QB_MINGW_TRIPLE x86_64-w64-mingw32)

# The posix thread model is the one whose libstdc++ has std::thread, std::mutex
# and std::condition_variable; the win32 model of GCC 12 lacks them.
set(CMAKE_C_COMPILER ${QB_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QB_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QB_MINGW_TRIPLE}-windres)

# This file is read before project(), so CMAKE_SOURCE_DIR may not be the repo
# yet; the repo root is found from where this file lives. QB_WINDOWS_DEPS (the
# folder scripts/windows-deps was told to use) moves the default along with it.
if(DEFINED ENV{QB_WINDOWS_DEPS} AND NOT "$ENV{QB_WINDOWS_DEPS}" STREQUAL "")
  set(_qb_default_deps_prefix "$ENV{QB_WINDOWS_DEPS}/prefix")
else()
  set(_qb_default_deps_prefix "${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps/prefix")
endif()
get_filename_component(_qb_default_deps_prefix "${_qb_default_deps_prefix}" ABSOLUTE)
set(QB_WINDOWS_DEPS_PREFIX "${_qb_default_deps_prefix}" CACHE PATH
    "Prefix holding the static Windows libraries built by scripts/windows-deps")
unset(_qb_default_deps_prefix)

# try_compile() projects read this file again in a fresh cache; without this
# they would fall back to the default prefix when another one was chosen.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QB_WINDOWS_DEPS_PREFIX)

set(CMAKE_FIND_ROOT_PATH "${QB_WINDOWS_DEPS_PREFIX}" /usr/${QB_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's libz-mingw-w64-dev ships libz.dll.a next to libz.a, and FindZLIB
# would take the import library, making the exe depend on a zlib1.dll nobody
# ships. Same for OpenSSL: only static archives are built, and asking for them
# makes FindOpenSSL add the Windows libraries they need.
set(ZLIB_USE_STATIC_LIBS ON)
set(OPENSSL_USE_STATIC_LIBS ON)

# pkg-config must see only the Windows .pc files (opus, liblz4, zlib), never
# the Linux ones.
set(ENV{PKG_CONFIG_LIBDIR} "${QB_WINDOWS_DEPS_PREFIX}/lib/pkgconfig:/usr/${QB_MINGW_TRIPLE}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The exe must run on a bare Windows (and under Wine) without libgcc,
# libstdc++ or libwinpthread DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# ctest (and gtest_discover_tests) run each test exe through Wine. The Wine
# prefix lives in the build tree so that a build never touches ~/.wine and a
# fresh build folder starts from a clean Windows; it is handed to the wrapper
# as its first argument, which the wrapper removes before running the exe.
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${CMAKE_CURRENT_LIST_DIR}/wine-run;--wineprefix=${CMAKE_BINARY_DIR}/wineprefix")
