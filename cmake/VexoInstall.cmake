# Install and packaging rules. Six components, one Debian package each
# (cmake/VexoPackaging.cmake), and a debug-symbols package beside each
# package with binaries:
#
#   Runtime      libVexoShfeMdApi.so.<major>, libVexoDepthMdApi.so.<major>:
#                what an application loads
#   Development  headers under include/vexo/, the unversioned .so links, the
#                CMake package, the pkg-config files, the examples' sources
#   Tools        vexo-md-dump, vexo-config-check, vexo-card-status
#   Nats         vexo-md-bridge, vexo-md-sub: the tools that need the NATS
#                client library (built when it is found)
#   HwSimLib     libenyx_hw_sim.so.<major>: the stand-in of the card's hardware
#                access library (a production host has the real one), and its
#                CMake export
#   HwSim        vexo-card-sim: the simulated card's daemon, for several
#                processes on one card
#
# With VEXO_INSTALL off (the default for a project added by add_subdirectory)
# none of these rules exist: the parent's install leaves the project out.
#
# A new installed target takes a few lines where it is defined:
#
#   vexo_install_library(VexoDepthMdApi HEADERS adapter/VexoDepthMdApi.h)
#       a shared library: versioned like the main one, Runtime and Development,
#       exported as VexoShfeMdApi::VexoDepthMdApi by the same CMake package
#       (also aliased so, for a parent project that uses add_subdirectory)
#   vexo_install_tool(vexo-something)
#       a program for bin/, in the Tools component (COMPONENT HwSim for the
#       simulator's programs, COMPONENT Nats for the NATS tools), with its
#       manual page made from its --help (its summary line: VEXO_SUMMARY_<name>
#       below)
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

# The components and the Debian package of each (the packages' doc
# directories are named after them).
set(VEXO_COMPONENTS Runtime Development Tools Nats HwSimLib HwSim)
set(VEXO_DEB_RUNTIME_NAME libvexoshfemdapi${PROJECT_VERSION_MAJOR})
set(VEXO_DEB_DEVELOPMENT_NAME libvexoshfemdapi-dev)
set(VEXO_DEB_TOOLS_NAME vexo-shfe-md-tools)
set(VEXO_DEB_NATS_NAME vexo-shfe-md-nats)
set(VEXO_DEB_HWSIMLIB_NAME libenyx-hw-sim${PROJECT_VERSION_MAJOR})
set(VEXO_DEB_HWSIM_NAME vexo-hw-sim)

function(vexo_install_library target)
  cmake_parse_arguments(ARG "" "COMPONENT" "HEADERS" ${ARGN})
  set_target_properties(${target} PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    INSTALL_RPATH "$ORIGIN")
  if(NOT TARGET ${VEXO_PACKAGE_NAME}::${target})
    add_library(${VEXO_PACKAGE_NAME}::${target} ALIAS ${target})
  endif()
  if(NOT VEXO_INSTALL)
    return()
  endif()
  install(TARGETS ${target} EXPORT ${VEXO_PACKAGE_NAME}Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_SKIP
    INCLUDES DESTINATION ${VEXO_INSTALL_INCLUDEDIR})
  install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development NAMELINK_ONLY)
  set_property(GLOBAL APPEND PROPERTY VEXO_BINARIES_Runtime ${target})
  if(ARG_HEADERS)
    install(FILES ${ARG_HEADERS} DESTINATION ${VEXO_INSTALL_INCLUDEDIR} COMPONENT Development)
  endif()
endfunction()

# The one-line summaries of the tools' manual pages.
set(VEXO_SUMMARY_vexo-md-dump "start one channel and print its quotes as lines or CSV")
set(VEXO_SUMMARY_vexo-config-check "check a configuration file as the library reads it")
set(VEXO_SUMMARY_vexo-card-status "show a card's state, its feeds and its channels' counters, read-only")
set(VEXO_SUMMARY_vexo-card-sim "serve a simulated card to several processes, or write its snapshot traffic")
set(VEXO_SUMMARY_vexo-md-bridge "publish one channel's quotes on NATS")
set(VEXO_SUMMARY_vexo-md-sub "print the quotes published on NATS")

function(vexo_install_tool target)
  cmake_parse_arguments(ARG "" "COMPONENT" "" ${ARGN})
  if(NOT ARG_COMPONENT)
    set(ARG_COMPONENT Tools)
  endif()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${VEXO_BIN_TO_LIB}")
  if(NOT VEXO_INSTALL)
    return()
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${ARG_COMPONENT})
  set_property(GLOBAL APPEND PROPERTY VEXO_BINARIES_${ARG_COMPONENT} ${target})
  # Its manual page, made from its --help when it is built (not in the
  # sanitizer builds, whose programs are for the tests only).
  if(VEXO_SANITIZE OR VEXO_TSAN)
    return()
  endif()
  if(NOT VEXO_SUMMARY_${target})
    message(FATAL_ERROR "no manual-page summary for ${target} (VEXO_SUMMARY_${target} in cmake/VexoInstall.cmake)")
  endif()
  set(page ${PROJECT_BINARY_DIR}/man/${target}.1.gz)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:${target}> -DNAME=${target}
            "-DSUMMARY=${VEXO_SUMMARY_${target}}" -DVERSION=${PROJECT_VERSION}
            -DOUT_TEXT=${PROJECT_BINARY_DIR}/man/${target}.1 -DOUT=${page}
            -P ${PROJECT_SOURCE_DIR}/cmake/VexoManPage.cmake
    DEPENDS ${target} ${PROJECT_SOURCE_DIR}/cmake/VexoManPage.cmake
    COMMENT "Manual page of ${target}" VERBATIM)
  add_custom_target(${target}-man ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${ARG_COMPONENT})
endfunction()

# Called once at the end of the top-level list, after every target is known.
function(vexo_install_package)
  if(NOT VEXO_INSTALL)
    return()
  endif()
  install(EXPORT VexoHwSimTargets NAMESPACE ${VEXO_PACKAGE_NAME}::
    DESTINATION ${VEXO_INSTALL_CMAKEDIR} COMPONENT HwSimLib)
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
  # Written straight into the destination, so that installs of one build
  # tree into different prefixes at the same time (a package and a plain
  # install) never hand each other their file.
  foreach(pc VexoShfeMdApi VexoDepthMdApi)
    set(VEXO_PC_PREFIX "@prefix@")
    configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc.in @ONLY)
    install(CODE "
      set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
      set(pc_file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/${pc}.pc\")
      message(STATUS \"Installing: \${pc_file}\")
      configure_file(\"${PROJECT_BINARY_DIR}/${pc}.pc.in\" \"\${pc_file}\" @ONLY)
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${pc_file}\")
    " COMPONENT Development)
  endforeach()

  # Every package's copyright and changelog (Debian's places for them; the
  # changelog compressed as Debian wants it, gzip -9n). These, and the debug
  # components below, are for the packages: a plain cmake --install leaves
  # them out (EXCLUDE_FROM_ALL); CPack installs them with their component.
  configure_file(${PROJECT_SOURCE_DIR}/cmake/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
  find_program(VEXO_GZIP gzip)
  if(VEXO_GZIP)
    execute_process(COMMAND ${VEXO_GZIP} -9nf ${PROJECT_BINARY_DIR}/packaging/changelog)
  endif()
  #
  # Each component with binaries has a debug component beside it (<name>Dbg,
  # package <package>-dbg): the binaries' debug information, taken from the
  # build tree into /usr/lib/debug/.build-id/, where debuggers look for it by
  # the binary's build id. The packages strip their binaries
  # (CPACK_STRIP_FILES); a plain cmake --install keeps them whole.
  get_property(have_nats GLOBAL PROPERTY VEXO_HAVE_NATS_TOOLS)
  set(packaged)
  foreach(component IN LISTS VEXO_COMPONENTS)
    if(component STREQUAL "Nats" AND NOT have_nats)
      continue()
    endif()
    list(APPEND packaged ${component})
    get_property(binaries GLOBAL PROPERTY VEXO_BINARIES_${component})
    if(binaries)
      list(APPEND packaged ${component}Dbg)
      set(files)
      foreach(target IN LISTS binaries)
        list(APPEND files "$<TARGET_FILE:${target}>")
      endforeach()
      install(CODE "
        foreach(f ${files})
          execute_process(COMMAND readelf -n \"\${f}\" OUTPUT_VARIABLE notes RESULT_VARIABLE rc)
          if(NOT rc EQUAL 0 OR NOT notes MATCHES \"Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)\")
            message(FATAL_ERROR \"no build id in \${f}: its debug information cannot be packaged\")
          endif()
          set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id/\${CMAKE_MATCH_1}\")
          file(MAKE_DIRECTORY \"\${dir}\")
          execute_process(COMMAND objcopy --only-keep-debug --compress-debug-sections \"\${f}\"
                                  \"\${dir}/\${CMAKE_MATCH_2}.debug\" RESULT_VARIABLE rc)
          if(NOT rc EQUAL 0)
            message(FATAL_ERROR \"objcopy --only-keep-debug \${f} failed\")
          endif()
          file(CHMOD \"\${dir}/\${CMAKE_MATCH_2}.debug\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
        endforeach()
      " COMPONENT ${component}Dbg EXCLUDE_FROM_ALL)
    endif()
  endforeach()
  set(VEXO_PACKAGED_COMPONENTS ${packaged} PARENT_SCOPE)
  foreach(component IN LISTS packaged)
    string(TOUPPER ${component} upper)
    string(REGEX REPLACE "DBG$" "" base ${upper})
    set(package ${VEXO_DEB_${base}_NAME})
    if(NOT upper STREQUAL base)
      set(package ${package}-dbg)
    endif()
    set(docdir ${CMAKE_INSTALL_DATADIR}/doc/${package})
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/copyright DESTINATION ${docdir} COMPONENT ${component}
      EXCLUDE_FROM_ALL)
    if(EXISTS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
      install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz DESTINATION ${docdir} COMPONENT ${component}
        EXCLUDE_FROM_ALL)
    endif()
  endforeach()

  file(GLOB example_sources ${PROJECT_SOURCE_DIR}/examples/*.cpp ${PROJECT_SOURCE_DIR}/examples/*.ini)
  install(FILES ${example_sources} ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt
    DESTINATION ${VEXO_INSTALL_EXAMPLESDIR} COMPONENT Development)
endfunction()
