# Third-party libraries. On Linux they come from Debian's -dev packages; the Windows build finds the
# static libraries that scripts/windows-deps built into its prefix (the toolchain file points there).

find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
# Several threads use OpenSSL at once from the first start. A libcrypto configured without thread
# support (OpenSSL's Configure takes -static as no-threads) keeps its provider and method stores
# unguarded and corrupts them now and then; refuse it here rather than crash at a user's first start.
include(CheckSymbolExists)
set(CMAKE_REQUIRED_INCLUDES ${OPENSSL_INCLUDE_DIR})
check_symbol_exists(OPENSSL_THREADS "openssl/opensslconf.h" QB_OPENSSL_HAS_THREADS)
unset(CMAKE_REQUIRED_INCLUDES)
if(NOT QB_OPENSSL_HAS_THREADS)
  unset(QB_OPENSSL_HAS_THREADS CACHE)
  message(FATAL_ERROR "OpenSSL in ${OPENSSL_INCLUDE_DIR} was built without thread support"
                      " (on Windows: run scripts/windows-deps again)")
endif()
find_package(ZLIB REQUIRED)

if(NOT QB_FUZZ)
  find_package(GTest REQUIRED)
endif()

add_library(qb_boost INTERFACE)
add_library(qb_json INTERFACE)
if(WIN32)
  # Header-only Boost and nlohmann/json: a folder that holds only those two trees, never /usr/include.
  set(QB_HEADER_ONLY_DIR "${QB_WINDOWS_DEPS_PREFIX}/../include-hdr" CACHE PATH "Header-only libraries")
  target_include_directories(qb_boost SYSTEM INTERFACE ${QB_HEADER_ONLY_DIR})
  target_include_directories(qb_json SYSTEM INTERFACE ${QB_HEADER_ONLY_DIR})
  target_link_libraries(qb_boost INTERFACE ws2_32 mswsock)
else()
  find_package(Boost 1.81 EXACT REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
  target_link_libraries(qb_boost INTERFACE Boost::headers)
  target_link_libraries(qb_json INTERFACE nlohmann_json::nlohmann_json)
endif()
target_compile_definitions(qb_boost INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)
if(WIN32)
  # Every file that reaches Asio on Windows first reads the thread-model check (the define itself is set
  # for the whole tree in QbHelpers.cmake): a target that somehow lost the define does not build.
  target_compile_options(qb_boost INTERFACE
                         "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${PROJECT_SOURCE_DIR}/platform/include/platform/asio_thread_model.hpp>")
endif()
target_link_libraries(qb_boost INTERFACE Threads::Threads)

add_library(qb_opus INTERFACE)
add_library(qb_lz4 INTERFACE)
find_path(QB_OPUS_INCLUDE opus/opus.h REQUIRED)
find_library(QB_OPUS_LIB NAMES opus libopus.a REQUIRED)
find_path(QB_LZ4_INCLUDE lz4.h REQUIRED)
find_library(QB_LZ4_LIB NAMES lz4 liblz4.a REQUIRED)
target_include_directories(qb_opus SYSTEM INTERFACE ${QB_OPUS_INCLUDE} ${QB_OPUS_INCLUDE}/opus)
target_link_libraries(qb_opus INTERFACE ${QB_OPUS_LIB})
target_include_directories(qb_lz4 SYSTEM INTERFACE ${QB_LZ4_INCLUDE})
target_link_libraries(qb_lz4 INTERFACE ${QB_LZ4_LIB})
if(NOT WIN32)
  target_link_libraries(qb_opus INTERFACE m)
endif()

# intel-ipsec-mb seals the video datagrams (AES-GCM at a small fraction of OpenSSL's per-message cost).
add_library(qb_ipsec_mb INTERFACE)
find_path(QB_IPSEC_MB_INCLUDE intel-ipsec-mb.h)
find_library(QB_IPSEC_MB_LIB NAMES IPSec_MB libIPSec_MB.a)
if(NOT QB_IPSEC_MB_INCLUDE OR NOT QB_IPSEC_MB_LIB)
  message(FATAL_ERROR "intel-ipsec-mb not found (Linux: install libipsec-mb-dev; Windows: run scripts/windows-deps"
                      " again, it builds the library into the prefix)")
endif()
target_include_directories(qb_ipsec_mb SYSTEM INTERFACE ${QB_IPSEC_MB_INCLUDE})
target_link_libraries(qb_ipsec_mb INTERFACE ${QB_IPSEC_MB_LIB})

add_library(qb_openssl INTERFACE)
target_link_libraries(qb_openssl INTERFACE OpenSSL::SSL OpenSSL::Crypto)
if(WIN32)
  target_link_libraries(qb_openssl INTERFACE ws2_32 crypt32 bcrypt user32 advapi32)
endif()

# FFmpeg's decoders and the software encoder of the simulated PC (Linux only).
if(NOT WIN32)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(QB_AVCODEC IMPORTED_TARGET libavcodec libavutil)
  # libx265 itself, beside libavcodec's wrapper, only to hand its shared tables back when the last HEVC
  # encoder closes (the wrapper never does).
  pkg_check_modules(QB_X265 REQUIRED IMPORTED_TARGET x265)
  if(QB_BENCH AND NOT QB_FUZZ)
    find_package(benchmark REQUIRED)
  endif()
endif()
