# pelora_add_test(NAME SOURCES src... [LIBS lib...] [ENVIRONMENT VAR=VALUE...]
#                 [LABELS label...] [TIMEOUT seconds])
#
# Adds the Qt Test executable tst_NAME and registers it with CTest. Every test gets private
# runtime, data and config folders (XDG_RUNTIME_DIR, XDG_DATA_HOME, XDG_CONFIG_HOME) under the
# build tree, so tests run in parallel never share a socket name or a store, and never touch
# the user's own. In the Windows build a test runs under Wine (tests/support/wine-test, the
# emulator tests/CMakeLists.txt sets) with the label windows and the DLLs' folders on WINEPATH.
function(pelora_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;ENVIRONMENT;LABELS" ${ARGN})
  set(target tst_${name})
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE Qt5::Test Qt5::Core ${T_LIBS})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${target})
  set(home ${CMAKE_BINARY_DIR}/testhome/${name})
  file(MAKE_DIRECTORY ${home}/run ${home}/data ${home}/config)
  file(CHMOD ${home}/run DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(WIN32)
    list(APPEND T_LABELS windows)
    list(APPEND T_ENVIRONMENT ${PELORA_WINE_ENVIRONMENT})
  endif()
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${T_TIMEOUT}
    LABELS "${T_LABELS}"
    ENVIRONMENT "XDG_RUNTIME_DIR=${home}/run;XDG_DATA_HOME=${home}/data;XDG_CONFIG_HOME=${home}/config;MIRVANE_CONFIG=;QT_LOGGING_RULES=pelora.*=false;PELORA_TEST_BIN=${CMAKE_BINARY_DIR};${T_ENVIRONMENT}")
endfunction()

# pelora_add_test_plugin(TARGET FOLDER SOURCES src... [LIBS lib...])
#
# Builds a chat-client plug-in for tests as FOLDER/addons/libmirvane.so (mirvane.dll on Windows),
# so that a test that sets PELORA_ADDONS_BASE=FOLDER makes the module load it through the real
# loader.
function(pelora_add_test_plugin target folder)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${target} MODULE ${P_SOURCES})
  target_link_libraries(${target} PRIVATE quen_plugin_interface Qt5::Core ${P_LIBS})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME mirvane
    PREFIX "${PELORA_PLUGIN_PREFIX}"
    LIBRARY_OUTPUT_DIRECTORY ${folder}/addons)
endfunction()

# pelora_forbid_links(FORBIDDEN target... [TARGETS target...])
#
# Stops the configuration when a target of the calling folder (or the TARGETS named) links one
# of FORBIDDEN, directly or through the libraries it links. Call it at the end of the folder's
# CMakeLists.txt, once the libraries it walks are defined.
function(pelora_forbid_links)
  cmake_parse_arguments(F "" "" "FORBIDDEN;TARGETS" ${ARGN})
  if(NOT F_TARGETS)
    get_property(F_TARGETS DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  endif()
  foreach(start IN LISTS F_TARGETS)
    set(queue ${start})
    set(seen "")
    while(queue)
      list(POP_FRONT queue current)
      if(current IN_LIST seen OR NOT TARGET ${current})
        continue()
      endif()
      list(APPEND seen ${current})
      if(current IN_LIST F_FORBIDDEN)
        message(FATAL_ERROR "${start} links ${current}, which its folder must not link")
      endif()
      get_target_property(type ${current} TYPE)
      set(links "")
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(direct ${current} LINK_LIBRARIES)
        if(direct)
          list(APPEND links ${direct})
        endif()
      endif()
      get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
      if(interface)
        list(APPEND links ${interface})
      endif()
      foreach(link IN LISTS links)
        # Static libraries pass their private links on as $<LINK_ONLY:name>.
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
        if(NOT link MATCHES "^\\$<")
          list(APPEND queue ${link})
        endif()
      endforeach()
    endwhile()
  endforeach()
endfunction()
