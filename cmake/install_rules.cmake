# What `cmake --install` puts into a prefix: the public header, the module
# and the shared libraries it needs at run time, avconfig with its manual
# page and bash completion, and the package files (trevauxConfig.cmake with
# the target trevaux::trevaux, trevaux.pc). Tests, fuzzers and benchmarks are
# never installed.
#
# Components: Runtime (what a machine needs to run the module and avconfig)
# and Development (the header, the link-time library name and the package
# files).
include(CMakePackageConfigHelpers)

set(TREVAUX_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/trevaux)

if(NOT WIN32)
  # The shared libraries carry the project's version; the SONAME changes with
  # the major version.
  foreach(library IN ITEMS trevaux kxsettings tvx_registry)
    set_target_properties(${library} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  endforeach()
  # avconfig's check library is avconfig's alone: it goes into a folder of
  # the project's own, which avconfig always names. Installed below any other
  # prefix than the system's, avconfig and the libraries also find the
  # libraries beside them through a path relative to their own place; in the
  # system's library folder no search path is needed.
  file(RELATIVE_PATH bin_to_lib "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(avconfig_search_path "$ORIGIN/${bin_to_lib}/trevaux")
  list(FIND CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" system_library_folder)
  if(system_library_folder EQUAL -1)
    set_target_properties(trevaux kxsettings tvx_registry PROPERTIES INSTALL_RPATH "$ORIGIN")
    set_target_properties(avconfig_check PROPERTIES INSTALL_RPATH "$ORIGIN/..")
    list(APPEND avconfig_search_path "$ORIGIN/${bin_to_lib}")
  endif()
  set_target_properties(avconfig PROPERTIES INSTALL_RPATH "${avconfig_search_path}")
  install(TARGETS avconfig_check LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/trevaux COMPONENT Runtime)
endif()

# The module, exported as trevaux::trevaux. The libraries it loads (the
# settings library and the registry layer) are part of the export set, as a
# shared library's run-time dependencies must be, but only the module is
# meant to be linked.
install(TARGETS trevaux kxsettings tvx_registry tvx_platform_headers
        EXPORT trevauxTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/trevaux/trevaux.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/trevaux COMPONENT Development)
install(TARGETS avconfig RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)

install(EXPORT trevauxTargets NAMESPACE trevaux:: DESTINATION ${TREVAUX_CMAKE_PACKAGE_DIR}
        COMPONENT Development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/trevauxConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/package/trevauxConfig.cmake
                              INSTALL_DESTINATION ${TREVAUX_CMAKE_PACKAGE_DIR})
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/trevauxConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/trevauxConfig.cmake
              ${PROJECT_BINARY_DIR}/package/trevauxConfigVersion.cmake
        DESTINATION ${TREVAUX_CMAKE_PACKAGE_DIR} COMPONENT Development)

# trevaux.pc names the prefix the files are installed into, which
# `cmake --install --prefix` may choose after the build: it is written at
# install time.
set(TREVAUX_PC_TEMPLATE ${PROJECT_SOURCE_DIR}/cmake/trevaux.pc.in)
set(TREVAUX_PC_FILE ${PROJECT_BINARY_DIR}/package/trevaux.pc)
install(CODE "
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(TREVAUX_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(TREVAUX_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  file(READ \"${TREVAUX_PC_TEMPLATE}\" template)
  file(CONFIGURE OUTPUT \"${TREVAUX_PC_FILE}\" CONTENT \"\${template}\" @ONLY)"
  COMPONENT Development)
install(FILES ${TREVAUX_PC_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)

# avconfig's manual page, made from its scdoc source (and compressed, as
# manual pages are installed), and its bash completion.
if(NOT WIN32)
  find_program(TREVAUX_SCDOC scdoc REQUIRED)
  find_program(TREVAUX_GZIP gzip REQUIRED)
  set(TREVAUX_MANUAL_SOURCE ${PROJECT_SOURCE_DIR}/tools/avconfig/avconfig.1.scd)
  set(TREVAUX_MANUAL ${PROJECT_BINARY_DIR}/manual/avconfig.1)
  add_custom_command(OUTPUT ${TREVAUX_MANUAL} ${TREVAUX_MANUAL}.gz
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/manual
                     COMMAND ${CMAKE_COMMAND} -DSCDOC=${TREVAUX_SCDOC} -DSOURCE=${TREVAUX_MANUAL_SOURCE}
                             -DOUTPUT=${TREVAUX_MANUAL} -P ${PROJECT_SOURCE_DIR}/cmake/run_scdoc.cmake
                     COMMAND ${TREVAUX_GZIP} -9nkf ${TREVAUX_MANUAL}
                     DEPENDS ${TREVAUX_MANUAL_SOURCE} ${PROJECT_SOURCE_DIR}/cmake/run_scdoc.cmake
                     COMMENT "Making the manual page avconfig(1)")
  add_custom_target(avconfig_manual ALL DEPENDS ${TREVAUX_MANUAL})
  install(FILES ${TREVAUX_MANUAL}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/avconfig/avconfig.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME avconfig COMPONENT Runtime)
endif()
