# The host's libraries in their layer order, bottom first, and the one way to make one of them.
# A library uses only the layers below it, so an include or a call against the order cannot build.
set(QB_HOST_LAYERS core state transport stream pc apps media signalling session sim)

# g++ 12 takes asio's coroutine frame allocator for a mismatched new/delete pair (a false positive of
# that compiler with awaitable frames, seen at some optimisation levels only).
set(QB_STREAM_COROUTINE_FLAGS $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)

# The layers below <lib> in QB_HOST_LAYERS, into <out>.
function(qb_host_layers_below lib out)
  list(FIND QB_HOST_LAYERS ${lib} rank)
  if(rank LESS 0)
    message(FATAL_ERROR "stream-host: '${lib}' is not one of the host's layers (${QB_HOST_LAYERS})")
  endif()
  set(below "")
  if(rank GREATER 0)
    list(SUBLIST QB_HOST_LAYERS 0 ${rank} below)
  endif()
  set(${out} ${below} PARENT_SCOPE)
endfunction()

# qb_host_library(<lib> [SOURCES ...] [SIM ...] [WIN32 ...] [USES <layers>] [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# Makes qb_stream_host_<lib> in stream-host/<lib>/: its only public include root is its own include/,
# src/ is private, and it links the layers named in USES, each of which must lie below <lib>. Other
# modules and system libraries go in PUBLIC_DEPS / PRIVATE_DEPS; a host layer named there is refused too.
function(qb_host_library lib)
  cmake_parse_arguments(ARG "" "" "SOURCES;SIM;WIN32;USES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  qb_host_layers_below(${lib} below)
  if(below)
    string(REPLACE ";" ", " below_text "${below}")
  else()
    set(below_text "nothing")
  endif()
  set(used "")
  foreach(dep IN LISTS ARG_USES ARG_PUBLIC_DEPS ARG_PRIVATE_DEPS)
    set(layer "")
    if(dep IN_LIST ARG_USES)
      set(layer ${dep})
    elseif(dep MATCHES "^qb_stream_host(_(.+))?$")
      set(layer "${CMAKE_MATCH_2}")
      if(layer STREQUAL "")
        set(layer "qb_stream_host")
      endif()
    endif()
    if(NOT layer STREQUAL "")
      if(NOT layer IN_LIST below)
        message(FATAL_ERROR "stream-host: the ${lib} library may not use '${layer}': a layer uses only "
                            "the layers below it (below ${lib}: ${below_text})")
      endif()
      if(dep IN_LIST ARG_USES)
        list(APPEND used qb_stream_host_${layer})
      endif()
    endif()
  endforeach()
  qb_add_module(qb_stream_host_${lib}
    SOURCES ${ARG_SOURCES}
    SIM ${ARG_SIM}
    WIN32 ${ARG_WIN32}
    PUBLIC_DEPS ${used} ${ARG_PUBLIC_DEPS}
    PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
  target_compile_options(qb_stream_host_${lib} PRIVATE ${QB_STREAM_COROUTINE_FLAGS})
endfunction()

# qb_host_test(<lib> <name> SOURCES ... [LIBS ...] [SIM_ONLY] [TIMEOUT <s>])
# A test binary of one library, in stream-host/<lib>/tests/: it links that library and, besides other
# modules, only layers below it, so a call from the library into a layer above is a link error here.
# The shared test support of stream-host/tests/ (the test host, the fixtures, the support headers)
# comes with it.
function(qb_host_test lib name)
  cmake_parse_arguments(ARG "SIM_ONLY" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  qb_host_layers_below(${lib} below)
  foreach(dep IN LISTS ARG_LIBS)
    if(dep MATCHES "^qb_stream_host(_(.+))?$")
      set(layer "${CMAKE_MATCH_2}")
      if(layer STREQUAL "")
        set(layer "qb_stream_host")
      endif()
      if(NOT layer IN_LIST below)
        message(FATAL_ERROR "stream-host: the ${lib} library's test ${name} may not use '${layer}': a "
                            "library's tests use only it and the layers below it")
      endif()
    endif()
  endforeach()
  set(extra "")
  if(ARG_SIM_ONLY)
    list(APPEND extra SIM_ONLY)
  endif()
  if(ARG_TIMEOUT)
    list(APPEND extra TIMEOUT ${ARG_TIMEOUT})
  endif()
  qb_add_test(${name} SOURCES ${ARG_SOURCES} LIBS qb_stream_host_${lib} ${ARG_LIBS} qb_host_test_support ${extra})
  if(TARGET ${name})
    target_compile_options(${name} PRIVATE ${QB_STREAM_COROUTINE_FLAGS})
    target_compile_definitions(${name} PRIVATE QB_STREAM_HOST_FIXTURES="${QB_HOST_TEST_FIXTURES}")
  endif()
endfunction()
