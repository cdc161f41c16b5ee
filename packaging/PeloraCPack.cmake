# cpack -G DEB (in the build folder) makes pelora_<version>_<arch>.deb from the install rules.
# Configure with -DCMAKE_INSTALL_PREFIX=/usr so that the libraries go to the multiarch folder.
# The libraries' dependencies are found by dpkg-shlibdeps; the Python package's are named here.
set(CPACK_PACKAGE_NAME pelora)
set(CPACK_PACKAGE_VENDOR "The Pelora developers")
set(CPACK_PACKAGE_CONTACT "The Pelora developers <pelora@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Broker between an office suite's front-ends and an AI chat assistant")
set(CPACK_PACKAGE_DESCRIPTION
  "A host process loads the module, which serves front-ends in process and over a local
socket, and routes their requests to the chat-client plug-in. The package holds the host,
the command-line client, the module and plug-in, the client library with its header, CMake
package and pkg-config file, the Python client package, the wire schema and systemd user
units that start the host on first use.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, python3-thrift")
include(CPack)
