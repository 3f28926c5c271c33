# The tree's layers, bottom first, and the rule that holds them: a target uses only its own layer and
# the layers below it. Each row is a layer and the folder (from the tree's root) that holds its files;
# a target belongs to the layer whose folder made it, the deepest one that matches.
set(QB_LAYER_TABLE
  # layer          folder
  platform         platform
  core             core
  usbip-protocol   usbip-protocol
  stream-capture   stream-capture
  stream-encode    stream-encode
  stream-audio     stream-audio
  stream-input     stream-input
  stream-pads      stream-pads
  state            stream-host/state
  transport        stream-host/transport
  stream           stream-host/stream
  pc               stream-host/pc
  apps             stream-host/apps
  media            stream-host/media
  signalling       stream-host/signalling
  session          stream-host/session
  sim              stream-host/sim
  stream-host      stream-host
  zq_core          client-zq/core
  zq_link          client-zq/link
  zq_bus           client-zq/bus
  zq_pads          client-zq/pads
  zq_updater       client-zq/updater
  zq_host_service  client-zq/host_service
  zq_runtime       client-zq/runtime
  zq_ui            client-zq/ui
  client-zq        client-zq
  client-host      client-host
)

# Test support shared by the layers: its files belong to none of them, and what they include or link
# counts against whoever uses them.
set(QB_LAYER_SUPPORT_FOLDERS stream-host/tests)
set(QB_LAYER_SUPPORT_TARGETS qb_host_test_support)

set(QB_LAYERS "")
set(QB_HOST_LAYERS "")
set(qb_layer_table_rest ${QB_LAYER_TABLE})
while(qb_layer_table_rest)
  list(POP_FRONT qb_layer_table_rest qb_layer qb_layer_folder)
  list(APPEND QB_LAYERS ${qb_layer})
  set(QB_LAYER_FOLDER_${qb_layer} ${qb_layer_folder})
  if(qb_layer_folder STREQUAL "stream-host/${qb_layer}")
    list(APPEND QB_HOST_LAYERS ${qb_layer})
  endif()
endwhile()

# The layers below <layer>, into <out>.
function(qb_layers_below layer out)
  list(FIND QB_LAYERS "${layer}" rank)
  if(rank LESS 0)
    message(FATAL_ERROR "layers: '${layer}' is not one of the tree's layers (cmake/QbLayers.cmake: ${QB_LAYERS})")
  endif()
  set(below "")
  if(rank GREATER 0)
    list(SUBLIST QB_LAYERS 0 ${rank} below)
  endif()
  set(${out} ${below} PARENT_SCOPE)
endfunction()

# qb_layer_of_path(<path> <out> [INCLUDE_FOLDER])
# The layer that holds <path> (a file or a folder, absolute), into <out>: "" outside every layer,
# "support" in the shared test support. An include folder that also holds a lower layer's files (client-zq's
# include hall and src/) counts as the lowest of them; the include check reads which file is reached.
function(qb_layer_of_path path out)
  cmake_parse_arguments(ARG "INCLUDE_FOLDER" "" "" ${ARGN})
  cmake_path(ABSOLUTE_PATH path NORMALIZE)
  cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${path}" NORMALIZE inside)
  if(NOT inside)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE rel)
  foreach(folder IN LISTS QB_LAYER_SUPPORT_FOLDERS)
    if(rel STREQUAL folder OR rel MATCHES "^${folder}/")
      set(${out} support PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(found "")
  set(found_length -1)
  set(lowest 100000)
  foreach(layer IN LISTS QB_LAYERS)
    set(folder ${QB_LAYER_FOLDER_${layer}})
    string(LENGTH "${folder}" length)
    list(FIND QB_LAYERS ${layer} rank)
    if((rel STREQUAL folder OR rel MATCHES "^${folder}/") AND length GREATER found_length)
      set(found ${layer})
      set(found_length ${length})
    elseif(folder MATCHES "^${rel}/" AND rank LESS lowest)
      set(lowest ${rank})
    endif()
    foreach(file IN LISTS QB_LAYER_FILES_${layer})
      if(rel STREQUAL file)
        set(${out} ${layer} PARENT_SCOPE)
        return()
      endif()
      if(file MATCHES "^${rel}/" AND rank LESS lowest)
        set(lowest ${rank})
      endif()
    endforeach()
  endforeach()
  if(ARG_INCLUDE_FOLDER AND NOT found STREQUAL "")
    list(FIND QB_LAYERS ${found} rank)
    if(lowest LESS rank)
      list(GET QB_LAYERS ${lowest} found)
    endif()
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The layer of <target>, into <out>: "" for a target the list does not know (a system or third-party
# library, a benchmark), "support" for the shared test support.
function(qb_layer_of_target target out)
  set(layer "")
  if(TARGET ${target})
    get_target_property(aliased ${target} ALIASED_TARGET)
    if(aliased)
      set(target ${aliased})
    endif()
    get_target_property(imported ${target} IMPORTED)
    if(NOT imported)
      if(target IN_LIST QB_LAYER_SUPPORT_TARGETS)
        set(layer support)
      else()
        foreach(candidate IN LISTS QB_LAYERS)
          if(target IN_LIST QB_LAYER_TARGETS_${candidate})
            set(layer ${candidate})
          endif()
        endforeach()
        if(layer STREQUAL "")
          get_target_property(dir ${target} SOURCE_DIR)
          qb_layer_of_path(${dir} layer)
        endif()
      endif()
    endif()
  endif()
  set(${out} "${layer}" PARENT_SCOPE)
endfunction()

# Refuses a target that belongs to no layer (every module, library and test is in the list).
function(qb_layer_require target)
  qb_layer_of_target(${target} layer)
  if(layer STREQUAL "")
    file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    message(FATAL_ERROR "layers: ${target} is made in ${folder}, which is in none of the tree's layers "
                        "(add its folder to cmake/QbLayers.cmake)")
  endif()
endfunction()

# The targets and folders named by a link or include property value (generator expressions opened).
function(qb_layer_words value out)
  string(REGEX REPLACE "\\$<[A-Za-z_]+:" ";" value "${value}")
  string(REGEX REPLACE "[>,]" ";" value "${value}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()

# Refuses what <target> (in <layer>) links or includes above <layer>, as <from> sets it: the target
# itself, or a support target it links (whose links and folders count against the user).
function(qb_layer_check_target target layer from)
  list(FIND QB_LAYERS ${layer} rank)
  qb_layers_below(${layer} below)
  if(below)
    string(REPLACE ";" ", " below_text "${below}")
  else()
    set(below_text "nothing")
  endif()
  get_target_property(dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${dir})
  set(where "${target} (layer ${layer}, made in ${folder}/CMakeLists.txt)")
  if(NOT from STREQUAL target)
    string(APPEND where " through ${from}")
  endif()

  set(deps "")
  set(dirs "")
  foreach(property IN ITEMS LINK_LIBRARIES INTERFACE_LINK_LIBRARIES INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES)
    get_target_property(value ${from} ${property})
    if(value)
      qb_layer_words("${value}" words)
      if(property MATCHES "LINK")
        list(APPEND deps ${words})
      else()
        list(APPEND dirs ${words})
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES deps)
  list(REMOVE_DUPLICATES dirs)

  foreach(dep IN LISTS deps)
    if(dep STREQUAL "" OR NOT TARGET ${dep})
      continue()
    endif()
    qb_layer_of_target(${dep} dep_layer)
    if(dep_layer STREQUAL "support")
      if(NOT dep IN_LIST qb_layer_visited)
        list(APPEND qb_layer_visited ${dep})
        qb_layer_check_target(${target} ${layer} ${dep})
      endif()
    elseif(NOT dep_layer STREQUAL "")
      list(FIND QB_LAYERS ${dep_layer} dep_rank)
      if(dep_rank GREATER rank)
        message(FATAL_ERROR "layers: ${where} may not link ${dep} (layer ${dep_layer}): a layer uses only "
                            "the layers below it (below ${layer}: ${below_text})")
      endif()
    endif()
  endforeach()

  foreach(dir IN LISTS dirs)
    if(NOT IS_ABSOLUTE "${dir}")
      continue()
    endif()
    qb_layer_of_path(${dir} dir_layer INCLUDE_FOLDER)
    if(NOT dir_layer STREQUAL "" AND NOT dir_layer STREQUAL "support")
      list(FIND QB_LAYERS ${dir_layer} dir_rank)
      if(dir_rank GREATER rank)
        file(RELATIVE_PATH dir_text ${CMAKE_SOURCE_DIR} ${dir})
        message(FATAL_ERROR "layers: ${where} may not include ${dir_text} (layer ${dir_layer}): a layer "
                            "uses only the layers below it (below ${layer}: ${below_text})")
      endif()
    endif()
  endforeach()
  set(qb_layer_visited ${qb_layer_visited} PARENT_SCOPE)
endfunction()

function(qb_layer_targets_in dir out)
  get_directory_property(targets DIRECTORY ${dir} BUILDSYSTEM_TARGETS)
  get_directory_property(subdirs DIRECTORY ${dir} SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    qb_layer_targets_in(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# After every folder is added: each known target's links and include folders once more, whoever set
# them (a helper, a bare target_link_libraries or target_include_directories), and the map the code
# checks read (the layers, every source's layer, the include folders, each layer library's archive).
function(qb_layers_check_all)
  qb_layer_targets_in(${CMAKE_SOURCE_DIR} targets)
  set(sources_json "")
  set(archives_json "")
  set(include_dirs "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    foreach(property IN ITEMS INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES)
      get_target_property(value ${target} ${property})
      if(value)
        qb_layer_words("${value}" words)
        foreach(dir IN LISTS words)
          if(IS_ABSOLUTE "${dir}" AND IS_DIRECTORY "${dir}")
            cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${dir}" NORMALIZE inside)
            if(inside)
              list(APPEND include_dirs ${dir})
            endif()
          endif()
        endforeach()
      endif()
    endforeach()
    qb_layer_of_target(${target} layer)
    if(layer STREQUAL "" OR layer STREQUAL "support")
      continue()
    endif()
    set(qb_layer_visited "")
    qb_layer_check_target(${target} ${layer} ${target})
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    get_target_property(other ${target} QB_OTHER_PLATFORM_SOURCES)
    if(other)
      list(APPEND sources ${other})
    endif()
    foreach(source IN LISTS sources)
      if(source MATCHES "\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} NORMALIZE)
      cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${source}" NORMALIZE inside)
      if(inside)
        string(APPEND sources_json "    [\"${source}\", \"${layer}\"],\n")
      endif()
    endforeach()
    if(type STREQUAL "STATIC_LIBRARY")
      string(APPEND archives_json "    {\"target\": \"${target}\", \"layer\": \"${layer}\", \"file\": \"$<TARGET_FILE:${target}>\"},\n")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES include_dirs)

  # The two checks that read the code, in every preset: every include resolved to its file and layer
  # (the other platform's files too), and every layer archive's undefined symbols against the layers
  # that define them.
  add_test(NAME layer_includes_check
    COMMAND /usr/bin/python3 ${QB_LAYERS_TOOLS}/check_includes.py ${CMAKE_BINARY_DIR}/layers.json)
  # mingw's <initguid.h> makes a file that includes it define every COM interface id it sees; the
  # toolchain's own libuuid defines them all, so a use of one is the system's, not a higher layer's.
  set(system_archives "")
  set(refused_symbols "")
  if(WIN32)
    # The Windows build's C++ library (g++ 12) has no platform wait: std::atomic<>::wait, std::latch,
    # std::barrier, the semaphores and the end of a std::stop_callback wait through a shared pool that
    # can miss a wake-up, and the waiter then waits for ever (seen with std::latch and with a stop
    # callback of a condition_variable_any wait).
    list(APPEND refused_symbols
         "--refuse=__atomic_wait_address=the Windows build's library can miss this wait's wake-up, use a mutex and a condition_variable"
         "--refuse=__atomic_notify_address=the Windows build's library can miss this wait's wake-up, use a mutex and a condition_variable")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libuuid.a
                    OUTPUT_VARIABLE uuid_archive OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(EXISTS "${uuid_archive}")
      list(APPEND system_archives --system ${uuid_archive})
    endif()
  endif()
  add_test(NAME layer_symbols_check
    COMMAND /usr/bin/python3 ${QB_LAYERS_TOOLS}/check_symbols.py ${CMAKE_BINARY_DIR}/layers.json --nm ${CMAKE_NM}
            ${system_archives} ${refused_symbols})
  set_tests_properties(layer_includes_check layer_symbols_check PROPERTIES TIMEOUT 120)
  # The ways upward that once got through, each refused, in a scratch copy configured for this machine.
  if(NOT CMAKE_CROSSCOMPILING AND NOT QB_FUZZ)
    add_test(NAME layer_rule_tests
      COMMAND /usr/bin/python3 ${QB_LAYERS_TOOLS}/rule_test.py ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    set_tests_properties(layer_rule_tests PROPERTIES TIMEOUT 600)
  endif()

  set(layers_json "")
  foreach(layer IN LISTS QB_LAYERS)
    set(files_json "")
    foreach(file IN LISTS QB_LAYER_FILES_${layer})
      string(APPEND files_json "\"${file}\", ")
    endforeach()
    string(REGEX REPLACE ", $" "" files_json "${files_json}")
    string(APPEND layers_json "    {\"name\": \"${layer}\", \"folder\": \"${QB_LAYER_FOLDER_${layer}}\", \"files\": [${files_json}]},\n")
  endforeach()
  set(support_json "")
  foreach(folder IN LISTS QB_LAYER_SUPPORT_FOLDERS)
    string(APPEND support_json "\"${folder}\", ")
  endforeach()
  set(dirs_json "")
  foreach(dir IN LISTS include_dirs)
    string(APPEND dirs_json "    \"${dir}\",\n")
  endforeach()
  foreach(var IN ITEMS layers_json support_json dirs_json sources_json archives_json)
    string(REGEX REPLACE ", ?\n?$" "" ${var} "${${var}}")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/layers.json CONTENT "{
  \"root\": \"${CMAKE_SOURCE_DIR}\",
  \"layers\": [
${layers_json}
  ],
  \"support\": [${support_json}],
  \"include_dirs\": [
${dirs_json}
  ],
  \"sources\": [
${sources_json}
  ],
  \"archives\": [
${archives_json}
  ]
}
")
endfunction()
set(QB_LAYERS_TOOLS ${CMAKE_CURRENT_LIST_DIR}/layers)
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qb_layers_check_all)
