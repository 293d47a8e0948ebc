# Debian packages through CPack, one per install component:
#   cpack --config build/CPackConfig.cmake -B <dir>     (or: cmake --build build --target package)
include(GNUInstallDirs)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexo-shfe-md)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "vexo")
set(CPACK_PACKAGE_CONTACT "vexo market-data team <md@vexo.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_COMPONENTS_ALL ${VEXO_PACKAGED_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# Dependencies on system libraries come from the binaries themselves; the
# project's own libraries are found among the packaged files.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR} ${PROJECT_BINARY_DIR}/adapter)
# A shlibs file for each package with a shared library, so that
# dpkg-shlibdeps computes a dependency on it for packages built on ours.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Binaries are stripped; their debug information goes into the -dbg package
# beside each package (cmake/VexoInstall.cmake; the build must carry it, as
# RelWithDebInfo does).
set(CPACK_STRIP_FILES ON)

set(vexo_deb_version "${PROJECT_VERSION}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${VEXO_DEB_RUNTIME_NAME})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${VEXO_DEB_DEVELOPMENT_NAME})
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${VEXO_DEB_TOOLS_NAME})
set(CPACK_DEBIAN_NATS_PACKAGE_NAME ${VEXO_DEB_NATS_NAME})
set(CPACK_DEBIAN_HWSIMLIB_PACKAGE_NAME ${VEXO_DEB_HWSIMLIB_NAME})
set(CPACK_DEBIAN_HWSIM_PACKAGE_NAME ${VEXO_DEB_HWSIM_NAME})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_NATS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_HWSIM_PACKAGE_SECTION utils)
# The packages with shared libraries in the loader's directories have the
# loader's cache rebuilt by dpkg's trigger.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/triggers)
set(CPACK_DEBIAN_HWSIMLIB_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/triggers)

set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "VexoShfeMdApi shared library: SHFE/INE quotes from the FPGA card
libVexoShfeMdApi delivers the quote records the card decodes; libVexoDepthMdApi
gives them in the shape of the standard market-data API.")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "VexoShfeMdApi headers, CMake package, pkg-config files and examples
What a program that uses libVexoShfeMdApi or libVexoDepthMdApi is built with.")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "vexo-md-dump, vexo-config-check and vexo-card-status
Print a channel's quotes (lines or CSV), check a configuration file before
it goes to a host, and show a card's and its channels' state and counters.")
set(CPACK_COMPONENT_NATS_DESCRIPTION "vexo-md-bridge and vexo-md-sub: quotes over NATS
The bridge publishes one channel's quotes on NATS subjects; the subscriber
prints them as vexo-md-dump does. Only this package needs the NATS client.")
set(CPACK_COMPONENT_HWSIMLIB_DESCRIPTION "Simulated FPGA card behind the hardware access library's C API
libenyx_hw_sim lets everything run without a card: each process gets a card
of its own, or attaches to the one vexo-card-sim serves. On a production
host the card's own hardware access library takes its place.")
set(CPACK_COMPONENT_HWSIM_DESCRIPTION "vexo-card-sim: one simulated FPGA card for several processes
The daemon serves a simulated card through shared memory to the processes of
its channels, and writes the simulated exchange's snapshot traffic as pcap.")

foreach(component Runtime Tools Nats HwSimLib HwSim)
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}DBG_PACKAGE_NAME ${CPACK_DEBIAN_${upper}_PACKAGE_NAME}-dbg)
  set(CPACK_DEBIAN_${upper}DBG_PACKAGE_SECTION debug)
  set(CPACK_DEBIAN_${upper}DBG_PACKAGE_DEPENDS "${CPACK_DEBIAN_${upper}_PACKAGE_NAME} (= ${vexo_deb_version})")
  set(CPACK_COMPONENT_${upper}DBG_DESCRIPTION "debug information of ${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
The binaries' debug information, found by their build id under
/usr/lib/debug/.build-id/.")
endforeach()

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (= ${vexo_deb_version})")
# The tools and the daemon are built on the stand-in, whatever the library links.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${CPACK_DEBIAN_HWSIMLIB_PACKAGE_NAME} (= ${vexo_deb_version})")
set(CPACK_DEBIAN_NATS_PACKAGE_DEPENDS "${CPACK_DEBIAN_HWSIMLIB_PACKAGE_NAME} (= ${vexo_deb_version})")
set(CPACK_DEBIAN_HWSIM_PACKAGE_DEPENDS "${CPACK_DEBIAN_HWSIMLIB_PACKAGE_NAME} (= ${vexo_deb_version})")
if(VEXO_HW_LIBRARY STREQUAL "enyx_hw_sim")
  # Built against the stand-in, the library needs it; built against the real
  # hardware access library, that library's own package provides it.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${CPACK_DEBIAN_HWSIMLIB_PACKAGE_NAME} (= ${vexo_deb_version})")
endif()

include(CPack)
