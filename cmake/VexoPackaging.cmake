# Debian packages through CPack, one per install component:
#   cpack --config build/CPackConfig.cmake -B <dir>     (or: cmake --build build --target package)
include(GNUInstallDirs)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexo-shfe-md)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "vexo")
set(CPACK_PACKAGE_CONTACT "vexo market-data team <md@vexo.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SHFE/INE market-data client library for the FPGA card")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_COMPONENTS_ALL Runtime Development Tools HwSim)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# Dependencies on system libraries come from the binaries themselves; the
# project's own libraries are found among the packaged files.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(vexo_deb_version "${PROJECT_VERSION}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvexoshfemdapi${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvexoshfemdapi-dev)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vexo-shfe-md-tools)
set(CPACK_DEBIAN_HWSIM_PACKAGE_NAME vexo-hw-sim)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_HWSIM_PACKAGE_SECTION utils)

set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "VexoShfeMdApi shared library: SHFE/INE quotes from the FPGA card")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "VexoShfeMdApi headers, CMake package, pkg-config file and examples")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "vexo-md-dump, vexo-config-check and vexo-card-status")
set(CPACK_COMPONENT_HWSIM_DESCRIPTION
  "Simulated FPGA card behind the hardware access library's C API (libenyx_hw_sim.so, vexo-card-sim); on a production host the card's own hardware access library takes its place")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (= ${vexo_deb_version})")
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${CPACK_DEBIAN_HWSIM_PACKAGE_NAME} (= ${vexo_deb_version})")
if(VEXO_HW_LIBRARY STREQUAL "enyx_hw_sim")
  # Built against the stand-in, the library needs it; built against the real
  # hardware access library, that library's own package provides it.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${CPACK_DEBIAN_HWSIM_PACKAGE_NAME} (= ${vexo_deb_version})")
endif()

include(CPack)
