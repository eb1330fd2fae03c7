# Debian packages built by CPack from the install components:
#   Runtime      -> libcoopkit<SOVERSION>  the shared library (name carries the SONAME)
#   Development  -> libcoopkit-dev         headers, the .so link, CMake package, coopkit.pc
#   Tools        -> coopkit-tools          the coopkit command (and whatever else installs
#                                          into Tools, e.g. the bridge library and command)
# Configure with CMAKE_INSTALL_PREFIX=/usr (the deb presets do) so that GNUInstallDirs
# picks the multiarch library directory, e.g. /usr/lib/arm-linux-gnueabihf.

set(COOPKIT_DEB_RUNTIME "libcoopkit${PROJECT_VERSION_MAJOR}")
set(COOPKIT_DEB_VERSION "${PROJECT_VERSION}")

# The Debian architecture of the code being built, not of the build machine.
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(COMMAND dpkg-architecture -qDEB_HOST_ARCH -t${CMAKE_LIBRARY_ARCHITECTURE}
                  OUTPUT_VARIABLE COOPKIT_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
else()
  execute_process(COMMAND dpkg --print-architecture
                  OUTPUT_VARIABLE COOPKIT_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME coopkit)
set(CPACK_PACKAGE_VERSION "${COOPKIT_DEB_VERSION}")
set(CPACK_PACKAGE_CONTACT "coopkit developers <coopkit@localhost>")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION "${COOPKIT_DEB_VERSION}")
if(COOPKIT_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${COOPKIT_DEB_ARCH}")
endif()
# dpkg-shlibdeps looks up the libraries of the target architecture, and finds the
# project's own libraries in the build tree (their packages are named explicitly below).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${PROJECT_BINARY_DIR}"
    "${PROJECT_BINARY_DIR}/bridge")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/coopkit_cpack_options.cmake")
file(CONFIGURE OUTPUT ${CPACK_PROJECT_CONFIG_FILE}
     CONTENT "set(ENV{DEB_HOST_ARCH} \"${COOPKIT_DEB_ARCH}\")\n")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "${COOPKIT_DEB_RUNTIME}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "coopkit support library for cooperating processes
libcoopkit.so: framed IPC between the processes of a device through a hub, an
XML-configured logger writing dated GBK files, a small XML toolkit, UTF-8, UCS-2,
GBK and Base64 conversion, and a portability layer.")
# A shlibs file in each package holding a shared library, so that packages linking it
# depend on that package, and the ldconfig trigger that refreshes the linker cache when
# the library comes or goes.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/deb/runtime/triggers
     CONTENT "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/deb/runtime/triggers)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libcoopkit-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${COOPKIT_DEB_RUNTIME} (= ${COOPKIT_DEB_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "coopkit support library: development files
Headers, the CMake package (find_package(coopkit)) and coopkit.pc for pkg-config.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME coopkit-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${COOPKIT_DEB_RUNTIME} (= ${COOPKIT_DEB_VERSION})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "coopkit command-line tool
coopkit: run a hub, listen and send, trace the hub, check and query XML, convert
GBK and Base64, write and read log lines, and a demonstration.")

include(CPack)
