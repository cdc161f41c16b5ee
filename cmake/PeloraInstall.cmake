# Installing and packaging: `cmake --install`, the CMake package PeloraClient, peloraclient.pc,
# the systemd user units and `cpack -G DEB`.
#
# The installed layout (GNUInstallDirs; <libdir> is lib/<multiarch> for the prefix /usr):
#   <bindir>/pelora-host, <bindir>/pelora
#   <libdir>/libquen.so.0, <libdir>/libpeloraclient.so.0 (with the .so link for linking)
#   <libdir>/pelora/libpelora.so        the module, loaded by path by its hosts
#   <libdir>/pelora/addons/libmirvane.so  the plug-in, found beside the module as in the build
#   <includedir>/pelora/                 kpeloraclient.h and its export header
#   <libdir>/cmake/PeloraClient/, <libdir>/pkgconfig/peloraclient.pc
#   <datadir>/pelora/kpelora_services.thrift, <docdir>
#   <prefix>/lib/python3/dist-packages/pelora/   the Python package with its generated code
#   <prefix>/lib/systemd/user/pelora.socket, pelora.service
# Every path written into the installed files is relative to the place it is read from, so the
# tree may be installed under any prefix (cmake --install BUILD --prefix DIR) and moved.

set(CMAKE_INSTALL_DOCDIR share/doc/pelora CACHE PATH "Documentation (DOCDIR)")
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Rewrites a target's interface property for the export: each value that does not match keep
# is wrapped in $<BUILD_INTERFACE:...> and so stays in the build; the values after keep come
# first in the new list.
function(pelora_keep_in_build target property keep)
  get_target_property(values ${target} ${property})
  set(wrapped ${ARGN})
  foreach(value IN LISTS values)
    if(value MATCHES "${keep}")
      list(APPEND wrapped "${value}")
    else()
      list(APPEND wrapped "$<BUILD_INTERFACE:${value}>")
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY ${property} ${wrapped})
endfunction()

set(PELORA_MODULE_DIR ${CMAKE_INSTALL_LIBDIR}/pelora CACHE PATH
    "Where the module and its addons/ folder go, relative to the prefix")
set(PELORA_PYTHON_DIR lib/python3/dist-packages CACHE PATH
    "Where the Python package goes, relative to the prefix")
# The service manager of a user reads units from <prefix>/lib/systemd/user, whatever the
# multiarch library folder is.
set(PELORA_SYSTEMD_USER_DIR lib/systemd/user CACHE PATH
    "Where the systemd user units go, relative to the prefix")

# Versioned shared objects; the module keeps its plain name as a link, which its hosts load.
set_target_properties(quen peloraclient pelora PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})

# Installed objects find each other relative to themselves.
file(RELATIVE_PATH rel_bin_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
file(RELATIVE_PATH rel_module_lib /${PELORA_MODULE_DIR} /${CMAKE_INSTALL_LIBDIR})
file(RELATIVE_PATH rel_addons_lib /${PELORA_MODULE_DIR}/addons /${CMAKE_INSTALL_LIBDIR})
file(RELATIVE_PATH rel_bin_module /${CMAKE_INSTALL_BINDIR} /${PELORA_MODULE_DIR})
foreach(rel rel_bin_lib rel_module_lib rel_addons_lib rel_bin_module)
  string(REGEX REPLACE "/$" "" ${rel} "${${rel}}")
endforeach()
set_target_properties(quen peloraclient PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(pelora PROPERTIES INSTALL_RPATH "$ORIGIN/${rel_module_lib}")
set_target_properties(mirvane PROPERTIES INSTALL_RPATH "$ORIGIN/${rel_addons_lib}")
set_target_properties(pelora-host pelora_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${rel_bin_lib}")
# pelora-host looks for the installed module there first (then in lib/ beside bin/).
set_property(TARGET pelora-host APPEND PROPERTY
  COMPILE_DEFINITIONS "PELORA_MODULE_FROM_BINDIR=\"${rel_bin_module}\"")

# The client library's public header and its export header, for consumers.
set_target_properties(peloraclient PROPERTIES PUBLIC_HEADER
  "${PROJECT_SOURCE_DIR}/src/client/kpeloraclient.h;${PROJECT_BINARY_DIR}/src/client/peloraclient_export.h")
# Its include folders in the build tree are the build's own; installed, it is <includedir>/pelora.
pelora_keep_in_build(peloraclient INTERFACE_INCLUDE_DIRECTORIES "^\\$<"
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/pelora>)
set_target_properties(peloraclient PROPERTIES EXPORT_NAME Client)
# libquen, linked privately by the client library, goes into the export as well (as
# Pelora::quen, a plain shared library with no interface of its own there), so that a consumer's
# link finds it beside the client library. Its build-tree include folders and the Thrift target
# stay in the build.
foreach(property INTERFACE_INCLUDE_DIRECTORIES INTERFACE_LINK_LIBRARIES)
  pelora_keep_in_build(quen ${property} "^Qt5::")
endforeach()

install(TARGETS quen EXPORT PeloraClientTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_SKIP)
install(TARGETS peloraclient EXPORT PeloraClientTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/pelora COMPONENT runtime)
install(TARGETS pelora LIBRARY DESTINATION ${PELORA_MODULE_DIR} COMPONENT runtime)
install(TARGETS mirvane LIBRARY DESTINATION ${PELORA_MODULE_DIR}/addons COMPONENT runtime)
install(TARGETS pelora-host pelora_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/src/ipc/kpelora_services.thrift
  DESTINATION ${CMAKE_INSTALL_DATADIR}/pelora COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/actions.md
  ${PROJECT_SOURCE_DIR}/docs/wire.md ${PROJECT_SOURCE_DIR}/docs/configuration.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/clients/python/README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/python RENAME README.md COMPONENT runtime)

# The Python package as the build assembles it: its own files and the generated wire code.
install(DIRECTORY ${PROJECT_BINARY_DIR}/clients/python/pelora
  DESTINATION ${PELORA_PYTHON_DIR} COMPONENT runtime
  FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)

# The CMake package: find_package(PeloraClient) gives Pelora::Client.
set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/PeloraClient)
install(EXPORT PeloraClientTargets NAMESPACE Pelora:: DESTINATION ${cmake_dir}
  FILE PeloraClientTargets.cmake COMPONENT runtime)
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/PeloraClientConfig.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/PeloraClientConfig.cmake INSTALL_DESTINATION ${cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/PeloraClientConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/packaging/PeloraClientConfig.cmake
  ${PROJECT_BINARY_DIR}/packaging/PeloraClientConfigVersion.cmake
  DESTINATION ${cmake_dir} COMPONENT runtime)

# pkg-config: the prefix is found from the file's own folder.
file(RELATIVE_PATH pc_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" pc_prefix "${pc_prefix}")
set(PELORA_PC_PREFIX "\${pcfiledir}/${pc_prefix}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/peloraclient.pc.in
  ${PROJECT_BINARY_DIR}/packaging/peloraclient.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/peloraclient.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT runtime)

# The systemd user units: the socket starts the host on the first connection. ExecStart names
# the host under the prefix given at install time (cmake --install --prefix, or the package's).
install(FILES ${PROJECT_SOURCE_DIR}/systemd/pelora.socket
  DESTINATION ${PELORA_SYSTEMD_USER_DIR} COMPONENT runtime)
install(CODE "
  set(pelora_host \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/pelora-host\")
  configure_file(\"${PROJECT_SOURCE_DIR}/systemd/pelora.service.in\"
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${PELORA_SYSTEMD_USER_DIR}/pelora.service\" @ONLY)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${PELORA_SYSTEMD_USER_DIR}/pelora.service\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${PELORA_SYSTEMD_USER_DIR}/pelora.service\")
  " COMPONENT runtime)

include(${PROJECT_SOURCE_DIR}/packaging/PeloraCPack.cmake)
