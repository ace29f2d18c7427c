# What `cmake --install` puts into a prefix: the public header, the module
# and the shared libraries it needs at run time, avconfig with its manual
# page, bash completion and samples, and the package files
# (trevauxConfig.cmake with the target trevaux::trevaux, trevaux.pc; on
# Windows also trevaux.def and the MSVC import library trevaux.lib). Tests,
# fuzzers and benchmarks are never installed.
#
# Components, one Debian package each (cmake/packaging.cmake): Libraries (the
# module and the libraries it loads), Tool (avconfig and its documents) and
# Development (the header, the link-time library names and the package
# files).
include(CMakePackageConfigHelpers)

set(TREVAUX_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/trevaux)

if(NOT WIN32)
  # The shared libraries' file names carry the project's version, their
  # SONAME the binary interface's (TREVAUX_ABI_VERSION, CMakeLists.txt).
  foreach(library IN ITEMS trevaux kxsettings tvx_registry)
    set_target_properties(${library} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${TREVAUX_ABI_VERSION})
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
    list(APPEND avconfig_search_path "$ORIGIN/${bin_to_lib}")
  endif()
  if(TARGET avconfig)
    if(system_library_folder EQUAL -1)
      set_target_properties(avconfig_check PROPERTIES INSTALL_RPATH "$ORIGIN/..")
    endif()
    set_target_properties(avconfig PROPERTIES INSTALL_RPATH "${avconfig_search_path}")
    install(TARGETS avconfig_check LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/trevaux COMPONENT Tool)
  endif()
endif()

# The module, exported as trevaux::trevaux. The libraries it loads (the
# settings library and the registry layer) are part of the export set, as a
# shared library's run-time dependencies must be, but only the module is
# meant to be linked.
# A static module carries the libraries it is linked with in the export set
# too, and the package finds theirs (trevauxConfig.cmake).
set(TREVAUX_EXPORTED trevaux kxsettings tvx_registry tvx_platform_headers)
if(NOT BUILD_SHARED_LIBS)
  list(APPEND TREVAUX_EXPORTED tvx_services tvx_readings tvx_codepage tvx_warnings)
endif()
install(TARGETS ${TREVAUX_EXPORTED}
        EXPORT trevauxTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Libraries
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Libraries NAMELINK_COMPONENT Development
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/trevaux/trevaux.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/trevaux COMPONENT Development)
if(TARGET avconfig)
  install(TARGETS avconfig RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tool)
endif()

install(EXPORT trevauxTargets NAMESPACE trevaux:: DESTINATION ${TREVAUX_CMAKE_PACKAGE_DIR}
        COMPONENT Development)
set(TREVAUX_PACKAGE_LIBDIR ${CMAKE_INSTALL_LIBDIR})
if(BUILD_SHARED_LIBS)
  set(TREVAUX_PACKAGE_STATIC OFF)
else()
  set(TREVAUX_PACKAGE_STATIC ON)
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/trevauxConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/package/trevauxConfig.cmake
                              INSTALL_DESTINATION ${TREVAUX_CMAKE_PACKAGE_DIR} PATH_VARS TREVAUX_PACKAGE_LIBDIR)
# Before 1.0 a minor version may change the interface (README, "Versions").
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/trevauxConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/trevauxConfig.cmake
              ${PROJECT_BINARY_DIR}/package/trevauxConfigVersion.cmake
        DESTINATION ${TREVAUX_CMAKE_PACKAGE_DIR} COMPONENT Development)

# The same package for the build tree, so that a project can use a build
# that was never installed: CMAKE_PREFIX_PATH=<build folder> finds
# <build folder>/cmake/trevauxConfig.cmake.
set(TREVAUX_BUILD_PACKAGE_DIR ${PROJECT_BINARY_DIR}/cmake)
export(EXPORT trevauxTargets NAMESPACE trevaux:: FILE ${TREVAUX_BUILD_PACKAGE_DIR}/trevauxTargets.cmake)
set(TREVAUX_PACKAGE_LIBDIR ${PROJECT_BINARY_DIR}/lib)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/trevauxConfig.cmake.in
                              ${TREVAUX_BUILD_PACKAGE_DIR}/trevauxConfig.cmake
                              INSTALL_DESTINATION ${TREVAUX_BUILD_PACKAGE_DIR} INSTALL_PREFIX ${PROJECT_BINARY_DIR}
                              PATH_VARS TREVAUX_PACKAGE_LIBDIR)
file(COPY_FILE ${PROJECT_BINARY_DIR}/package/trevauxConfigVersion.cmake
     ${TREVAUX_BUILD_PACKAGE_DIR}/trevauxConfigVersion.cmake ONLY_IF_DIFFERENT)

# Windows: the module's .def and an import library for MSVC's linker made from
# it (the MinGW one, libtrevaux.dll.a, comes with the DLL).
if(WIN32)
  find_program(TREVAUX_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 PATHS /usr/lib/llvm-14/bin REQUIRED)
  set(TREVAUX_DEF_FILE ${PROJECT_SOURCE_DIR}/platform/win32/trevaux.def)
  set(TREVAUX_MSVC_IMPORT_LIBRARY ${PROJECT_BINARY_DIR}/lib/trevaux.lib)
  add_custom_command(OUTPUT ${TREVAUX_MSVC_IMPORT_LIBRARY}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/lib
                     COMMAND ${TREVAUX_LLVM_DLLTOOL} -m i386:x86-64 -d ${TREVAUX_DEF_FILE} -D trevaux.dll
                             -l ${TREVAUX_MSVC_IMPORT_LIBRARY}
                     DEPENDS ${TREVAUX_DEF_FILE}
                     COMMENT "Making the MSVC import library trevaux.lib")
  add_custom_target(trevaux_msvc_import_library ALL DEPENDS ${TREVAUX_MSVC_IMPORT_LIBRARY})
  install(FILES ${TREVAUX_DEF_FILE} ${TREVAUX_MSVC_IMPORT_LIBRARY} DESTINATION ${CMAKE_INSTALL_LIBDIR}
          COMPONENT Development)
endif()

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
if(NOT WIN32 AND TARGET avconfig)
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
  install(FILES ${TREVAUX_MANUAL}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Tool)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/avconfig/avconfig.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME avconfig COMPONENT Tool)
  # The samples the manual page's examples use, and the record of the
  # choices this build makes where its contracts leave room.
  set(TREVAUX_TOOL_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/avconfig)
  install(FILES ${PROJECT_SOURCE_DIR}/samples/machine.reg ${PROJECT_SOURCE_DIR}/samples/configuration.xml
          DESTINATION ${TREVAUX_TOOL_DOC_DIR}/examples COMPONENT Tool)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/behaviour.md DESTINATION ${TREVAUX_TOOL_DOC_DIR} COMPONENT Tool)
endif()
