# Build helpers shared by every module: one place for warnings, tests, benchmarks and fuzz targets.

option(QB_WERROR "Treat compiler warnings as errors" OFF)

function(qb_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(QB_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(QB_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(QB_FUZZ)
  # libstdc++ 12 offers std::expected only when the compiler claims C++20 concepts in full; clang 16
  # implements what <expected> needs but still reports the older feature level.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L> $<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined>)
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(WIN32)
  add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
  # With mingw's POSIX thread model Asio picks its thread, mutex and event types by whether a libstdc++
  # header has already brought in pthread.h, so files that include in another order build different
  # classes under one name. The linker then keeps one of each inline function: a thread pool started
  # with POSIX threads was joined as Win32 threads and closed whatever handles had the numbers of its
  # thread ids (the cached registry root among them, which breaks data protection). One choice for every
  # target of the tree, set here before any of them is made; platform/asio_thread_model.hpp refuses to
  # build a file that reaches Asio without it.
  add_compile_definitions(BOOST_ASIO_HAS_PTHREADS=1)
  # Boost.Asio and mingw's headers disagree on a few casts; the warnings are theirs, not ours.
  add_compile_options(-Wno-cast-function-type)
endif()

# g++ 12 takes Asio's coroutine frame allocator and its matching delete for a mismatched new/delete
# pair once awaitable frames are inlined (a false positive of that compiler, seen at some optimisation
# levels only); the frames are Asio's alone. Every target whose code runs Asio coroutines takes this.
set(QB_COROUTINE_FLAGS $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)

# qb_version_source(<out_var> <version>): the file that defines platform::program_version() as
# <version>, made in the build folder.
function(qb_version_source out_var version)
  set(QB_VERSION_TEXT ${version})
  set(file ${CMAKE_BINARY_DIR}/version/version-${version}.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/platform/src/version.cpp.in ${file} @ONLY)
  set(${out_var} ${file} PARENT_SCOPE)
endfunction()

# qb_add_module(<name> [SOURCES ...] [SIM ...] [WIN32 ...] [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# A module library whose OS seam has a win32 and a simulated-PC implementation; exactly one of the two
# source lists is compiled in, chosen by the target system. Its folder must be in one of the tree's
# layers (cmake/QbLayers.cmake), and what it links is held to that layer's rule.
function(qb_add_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;SIM;WIN32;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  set(srcs ${ARG_SOURCES})
  if(WIN32)
    list(APPEND srcs ${ARG_WIN32})
    set(other ${ARG_SIM})
  else()
    list(APPEND srcs ${ARG_SIM})
    set(other ${ARG_WIN32})
  endif()
  add_library(${name} STATIC ${srcs})
  qb_layer_require(${name})
  # The layer checks read the other platform's files too.
  set_target_properties(${name} PROPERTIES QB_OTHER_PLATFORM_SOURCES "${other}")
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  qb_warnings(${name})
endfunction()

# qb_add_test(<name> SOURCES ... [LIBS ...] [SIM_ONLY] [TIMEOUT s] [LAUNCHER command ...])
# One ctest entry per test binary: under Wine a process start is expensive, so the binary runs whole.
# LAUNCHER runs the binary through a command (a network namespace of its own, say).
# A test belongs to the layer of its folder and links only that layer and the ones below it.
function(qb_add_test name)
  cmake_parse_arguments(ARG "SIM_ONLY" "TIMEOUT" "SOURCES;LIBS;LAUNCHER" ${ARGN})
  if(ARG_SIM_ONLY AND WIN32)
    return()
  endif()
  if(QB_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  qb_layer_require(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock qb_test_main)
  qb_warnings(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(ARG_LAUNCHER)
    add_test(NAME ${name} COMMAND ${ARG_LAUNCHER} $<TARGET_FILE:${name}> --gtest_color=no)
  else()
    # A target's name (not its file) gets the cross-compiling emulator (Wine) put in front.
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  endif()
  # QUORBLEND_RENDEZVOUS keeps every host a test starts on loopback, away from the maker's meeting point.
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QB_TEST_OUTPUT=${CMAKE_CURRENT_BINARY_DIR}/${name}.out;QUORBLEND_RENDEZVOUS=127.0.0.1:9")
endfunction()

# qb_add_bench(<name> SOURCES ... [LIBS ...]): a Google Benchmark binary; benchmarks never run in ctest.
function(qb_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(WIN32 OR QB_FUZZ OR NOT QB_BENCH)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  qb_warnings(${name})
endfunction()

# qb_add_fuzz(<name> SOURCES ... [LIBS ...]): a libFuzzer target, built only by the fuzz preset.
set_property(GLOBAL PROPERTY QB_FUZZ_TARGETS "")
function(qb_add_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT QB_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  qb_layer_require(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  qb_warnings(${name})
  set_property(GLOBAL APPEND PROPERTY QB_FUZZ_TARGETS ${name})
endfunction()
