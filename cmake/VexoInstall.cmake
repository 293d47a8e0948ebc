# Install and packaging rules. Four components, one Debian package each:
#
#   Runtime      libVexoShfeMdApi.so.<major>: what an application loads
#   Development  headers under include/vexo/, the unversioned .so link, the
#                CMake package, the pkg-config file, the examples' sources
#   Tools        vexo-md-dump, vexo-config-check, vexo-card-status
#   HwSim        libenyx_hw_sim.so and vexo-card-sim: the stand-in of the card's
#                hardware access library; a production host has the real one
#
# A new installed target takes a few lines where it is defined:
#
#   vexo_install_library(VexoDepthMdApi HEADERS adapter/VexoDepthMdApi.h)
#       a shared library: versioned like the main one, Runtime and Development,
#       exported as VexoShfeMdApi::VexoDepthMdApi by the same CMake package
#       (also aliased so, for a parent project that uses add_subdirectory)
#   vexo_install_tool(vexo-something)
#       a program for bin/, in the Tools component (COMPONENT HwSim for the
#       simulator's programs)
#
# Benchmarks, fuzzers and tests are never installed.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VEXO_PACKAGE_NAME VexoShfeMdApi)
set(VEXO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/${VEXO_PACKAGE_NAME})
set(VEXO_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/vexo)
set(VEXO_INSTALL_EXAMPLESDIR ${CMAKE_INSTALL_DATADIR}/${VEXO_PACKAGE_NAME}/examples)

# Installed programs and libraries find the project's libraries relative to
# themselves, never in the build tree.
file(RELATIVE_PATH VEXO_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})

function(vexo_install_library target)
  cmake_parse_arguments(ARG "" "COMPONENT" "HEADERS" ${ARGN})
  set_target_properties(${target} PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    INSTALL_RPATH "$ORIGIN")
  if(NOT TARGET ${VEXO_PACKAGE_NAME}::${target})
    add_library(${VEXO_PACKAGE_NAME}::${target} ALIAS ${target})
  endif()
  install(TARGETS ${target} EXPORT ${VEXO_PACKAGE_NAME}Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_SKIP
    INCLUDES DESTINATION ${VEXO_INSTALL_INCLUDEDIR})
  install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development NAMELINK_ONLY)
  if(ARG_HEADERS)
    install(FILES ${ARG_HEADERS} DESTINATION ${VEXO_INSTALL_INCLUDEDIR} COMPONENT Development)
  endif()
endfunction()

function(vexo_install_tool target)
  cmake_parse_arguments(ARG "" "COMPONENT" "" ${ARGN})
  if(NOT ARG_COMPONENT)
    set(ARG_COMPONENT Tools)
  endif()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${VEXO_BIN_TO_LIB}")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${ARG_COMPONENT})
endfunction()

# Called once at the end of the top-level list, after every target is known.
function(vexo_install_package)
  install(EXPORT VexoHwSimTargets NAMESPACE ${VEXO_PACKAGE_NAME}::
    DESTINATION ${VEXO_INSTALL_CMAKEDIR} COMPONENT HwSim)
  install(EXPORT ${VEXO_PACKAGE_NAME}Targets NAMESPACE ${VEXO_PACKAGE_NAME}::
    DESTINATION ${VEXO_INSTALL_CMAKEDIR} COMPONENT Development)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VexoShfeMdApiConfig.cmake.in
    ${PROJECT_BINARY_DIR}/${VEXO_PACKAGE_NAME}Config.cmake INSTALL_DESTINATION ${VEXO_INSTALL_CMAKEDIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/${VEXO_PACKAGE_NAME}ConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/${VEXO_PACKAGE_NAME}Config.cmake
    ${PROJECT_BINARY_DIR}/${VEXO_PACKAGE_NAME}ConfigVersion.cmake
    DESTINATION ${VEXO_INSTALL_CMAKEDIR} COMPONENT Development)

  # pkg-config: the .pc's prefix is the install prefix given at install time.
  set(VEXO_PC_PREFIX "@prefix@")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/VexoShfeMdApi.pc.in ${PROJECT_BINARY_DIR}/${VEXO_PACKAGE_NAME}.pc.in @ONLY)
  install(CODE "
    set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${PROJECT_BINARY_DIR}/${VEXO_PACKAGE_NAME}.pc.in\" \"${PROJECT_BINARY_DIR}/${VEXO_PACKAGE_NAME}.pc\" @ONLY)
  " COMPONENT Development)
  install(FILES ${PROJECT_BINARY_DIR}/${VEXO_PACKAGE_NAME}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)

  file(GLOB example_sources ${PROJECT_SOURCE_DIR}/examples/*.cpp ${PROJECT_SOURCE_DIR}/examples/*.ini)
  install(FILES ${example_sources} ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt
    DESTINATION ${VEXO_INSTALL_EXAMPLESDIR} COMPONENT Development)
endfunction()
