# The one way to make one of the host's libraries. Their order is the tree's (cmake/QbLayers.cmake,
# QB_HOST_LAYERS): a library uses only the layers below it, so an include or a call against the order
# cannot build, and configure refuses a link or an include folder against it.

# qb_host_library(<lib> [SOURCES ...] [SIM ...] [WIN32 ...] [USES <layers>] [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# Makes qb_stream_host_<lib> in stream-host/<lib>/: its only public include root is its own include/,
# src/ is private, and it links the host layers named in USES (and `core`, the shared core below them
# all), each of which must lie below <lib>.
# Other modules and system libraries go in PUBLIC_DEPS / PRIVATE_DEPS, held to the same rule.
function(qb_host_library lib)
  cmake_parse_arguments(ARG "" "" "SOURCES;SIM;WIN32;USES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT lib IN_LIST QB_HOST_LAYERS)
    message(FATAL_ERROR "stream-host: '${lib}' is not one of the host's layers (${QB_HOST_LAYERS})")
  endif()
  qb_layers_below(${lib} below)
  # The shared core (qb_core, below every host layer) is named in USES like the host's own layers.
  set(host_below core)
  foreach(layer IN LISTS below)
    if(layer IN_LIST QB_HOST_LAYERS)
      list(APPEND host_below ${layer})
    endif()
  endforeach()
  if(host_below)
    string(REPLACE ";" ", " below_text "${host_below}")
  else()
    set(below_text "nothing")
  endif()
  set(used "")
  foreach(layer IN LISTS ARG_USES)
    if(NOT layer IN_LIST host_below)
      message(FATAL_ERROR "stream-host: the ${lib} library may not use '${layer}': a layer uses only "
                          "the layers below it (below ${lib}: ${below_text})")
    endif()
    if(layer STREQUAL "core")
      list(APPEND used qb_core)
    else()
      list(APPEND used qb_stream_host_${layer})
    endif()
  endforeach()
  qb_add_module(qb_stream_host_${lib}
    SOURCES ${ARG_SOURCES}
    SIM ${ARG_SIM}
    WIN32 ${ARG_WIN32}
    PUBLIC_DEPS ${used} ${ARG_PUBLIC_DEPS}
    PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
  target_compile_options(qb_stream_host_${lib} PRIVATE ${QB_COROUTINE_FLAGS})
endfunction()

# qb_host_test(<lib> <name> SOURCES ... [LIBS ...] [SIM_ONLY] [TIMEOUT <s>])
# A test binary of one library, in stream-host/<lib>/tests/: like the library, it links only its layer
# and the ones below it.
# The shared test support of stream-host/tests/ (the test host, the fixtures, the support headers)
# comes with it.
function(qb_host_test lib name)
  cmake_parse_arguments(ARG "SIM_ONLY" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  set(extra "")
  if(ARG_SIM_ONLY)
    list(APPEND extra SIM_ONLY)
  endif()
  if(ARG_TIMEOUT)
    list(APPEND extra TIMEOUT ${ARG_TIMEOUT})
  endif()
  qb_add_test(${name} SOURCES ${ARG_SOURCES} LIBS qb_stream_host_${lib} ${ARG_LIBS} qb_host_test_support ${extra})
  if(TARGET ${name})
    target_compile_options(${name} PRIVATE ${QB_COROUTINE_FLAGS})
    target_compile_definitions(${name} PRIVATE QB_STREAM_HOST_FIXTURES="${QB_HOST_TEST_FIXTURES}")
  endif()
endfunction()
