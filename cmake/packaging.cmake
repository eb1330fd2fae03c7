# Debian packages built by CPack from the install components:
#   Runtime           -> libcoopkit<SOVERSION>         the shared library (named for its SONAME)
#   Development       -> libcoopkit-dev                headers, .so link, CMake package, coopkit.pc
#   BridgeRuntime     -> libcoopkit-bridge<SOVERSION>  the fleet bridge library
#   BridgeDevelopment -> libcoopkit-bridge-dev         bridge.h, its .so link and CMake target
#   Tools             -> coopkit-tools                 the coopkit command, its man pages, the
#                                                      systemd units, /etc/coopkit
# Configure with CMAKE_INSTALL_PREFIX=/usr (the deb presets do) so that GNUInstallDirs
# picks the multiarch library directory, e.g. /usr/lib/arm-linux-gnueabihf, and the
# units and configurations go to /lib/systemd/system and /etc.
# The libraries and development packages are Multi-Arch: same (the amd64 and armhf ones
# install side by side, so every file they share is the same in both), the tools
# Multi-Arch: foreign; CPack has no setting for that field, so packaging/finish_deb.sh
# adds it once CPack has made the packages.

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
set(CPACK_PACKAGE_CONTACT "coopkit developers <coopkit-dev@lists.example.org>")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development BridgeRuntime BridgeDevelopment Tools)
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
# Multi-Arch fields, and no ldconfig scripts beside the triggers (packaging/finish_deb.sh).
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_BINARY_DIR}/coopkit_finish_debs.cmake")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/coopkit_finish_debs.cmake
     CONTENT "set(COOPKIT_PACKAGING_DIR \"${PROJECT_SOURCE_DIR}/packaging\")
set(COOPKIT_SOURCE_DATE_EPOCH \"${COOPKIT_SOURCE_DATE_EPOCH}\")
include(\"${PROJECT_SOURCE_DIR}/packaging/finish_debs.cmake\")\n")

# A shlibs file in each package holding a shared library, so that packages linking it
# depend on that package, and the ldconfig trigger that refreshes the linker cache when
# the library comes or goes.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/deb/triggers CONTENT "activate-noawait ldconfig\n")

# Descriptions: a synopsis under 80 characters, long lines under 80 as well.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "${COOPKIT_DEB_RUNTIME}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/deb/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "support library for cooperating processes
libcoopkit.so gives the processes of a device framed IPC through a hub, an
XML-configured logger writing dated GBK files, a small XML toolkit, UTF-8,
UCS-2, GBK and Base64 conversion, and a portability layer.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libcoopkit-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${COOPKIT_DEB_RUNTIME} (= ${COOPKIT_DEB_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "support library for cooperating processes: development files
The headers of libcoopkit, the CMake package (find_package(coopkit), target
coopkit::coopkit) and coopkit.pc for pkg-config.")

set(CPACK_DEBIAN_BRIDGERUNTIME_PACKAGE_NAME "${COOPKIT_DEB_BRIDGE_RUNTIME}")
set(CPACK_DEBIAN_BRIDGERUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_BRIDGERUNTIME_PACKAGE_DEPENDS "${COOPKIT_DEB_RUNTIME} (= ${COOPKIT_DEB_VERSION})")
set(CPACK_DEBIAN_BRIDGERUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/deb/triggers)
set(CPACK_DEBIAN_BRIDGERUNTIME_DESCRIPTION "coopkit fleet bridge library
libcoopkit_bridge.so joins a device's coopkit hub to an MQTT 5 broker, so
that clients on different devices reach each other, with a SQLite store that
keeps every message until the other side has it.")

set(CPACK_DEBIAN_BRIDGEDEVELOPMENT_PACKAGE_NAME libcoopkit-bridge-dev)
set(CPACK_DEBIAN_BRIDGEDEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_BRIDGEDEVELOPMENT_PACKAGE_DEPENDS
    "${COOPKIT_DEB_BRIDGE_RUNTIME} (= ${COOPKIT_DEB_VERSION}), libcoopkit-dev (= ${COOPKIT_DEB_VERSION})")
set(CPACK_DEBIAN_BRIDGEDEVELOPMENT_DESCRIPTION "coopkit fleet bridge library: development files
The header coopkit/bridge.h, the link to the library, and the CMake target
coopkit::coopkit_bridge, which find_package(coopkit) loads where present.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME coopkit-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS
    "${COOPKIT_DEB_RUNTIME} (= ${COOPKIT_DEB_VERSION}), ${COOPKIT_DEB_BRIDGE_RUNTIME} (= ${COOPKIT_DEB_VERSION})")
# The maintainer scripts (packaging/maint_scripts.sh) carry the units' services through
# upgrades and removal.
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/deb/tools/conffiles
    ${PROJECT_BINARY_DIR}/deb/tools/postinst ${PROJECT_BINARY_DIR}/deb/tools/prerm
    ${PROJECT_BINARY_DIR}/deb/tools/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "coopkit command-line tool and services
coopkit runs a hub, listens and sends, traces the hub, checks and queries XML,
converts GBK and Base64, writes and reads log lines, and bridges a device's hub
to other devices through an MQTT broker. Comes with systemd units for the hub
and the bridge and commented configurations in /etc/coopkit.")

include(CPack)
