# The Debian packages (CPack, DEB generator), one per install component:
#   libtrevaux0     the module and the two libraries it loads (Libraries)
#   libtrevaux-dev  the header, the link-time names, the CMake package and
#                   trevaux.pc (Development)
#   avconfig        the command-line caller, its manual page, completion,
#                   samples and behaviour.md (Tool)
# Depends computed by dpkg-shlibdeps, plus the exact version of the library
# package. Made by `cpack` in a build configured with CMAKE_INSTALL_PREFIX=/usr
# (scripts/package-deb).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trevaux)
set(CPACK_PACKAGE_VENDOR "Vellmar Inc.")
set(CPACK_PACKAGE_CONTACT "Trevaux maintainers <trevaux@vellmar.example>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_COMPONENTS_ALL Libraries Development Tool)

set(TREVAUX_LIBRARY_PACKAGE libtrevaux${TREVAUX_ABI_VERSION})
set(TREVAUX_EXACT_LIBRARY "${TREVAUX_LIBRARY_PACKAGE} (= ${PROJECT_VERSION})")
set(TREVAUX_PACKAGE_ABOUT
    "The module carries the antivirus settings of the endpoint-security client
between the machine and an XML configuration file, both ways.")

set(CPACK_DEBIAN_LIBRARIES_PACKAGE_NAME ${TREVAUX_LIBRARY_PACKAGE})
set(CPACK_DEBIAN_LIBRARIES_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_LIBRARIES_DESCRIPTION "antivirus configuration module - shared libraries
${TREVAUX_PACKAGE_ABOUT}
This package holds the module and the libraries it loads.")
# The library package tells dpkg-shlibdeps which package a program linked
# with it needs (only the libraries' package has libraries with a SONAME).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The libraries are registered through dpkg's ldconfig trigger; the
# maintainer scripts that CPack would write to call ldconfig give way to
# ones that do nothing.
set(CPACK_DEBIAN_LIBRARIES_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers
    ${PROJECT_SOURCE_DIR}/cmake/debian/postinst ${PROJECT_SOURCE_DIR}/cmake/debian/postrm)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libtrevaux-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS ${TREVAUX_EXACT_LIBRARY})
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "antivirus configuration module - development files
${TREVAUX_PACKAGE_ABOUT}
This package holds what a program that embeds the module is built with: the
header, the CMake package trevaux::trevaux and trevaux.pc.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME avconfig)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS ${TREVAUX_EXACT_LIBRARY})
set(CPACK_COMPONENT_TOOL_DESCRIPTION "command-line caller of the antivirus configuration module
${TREVAUX_PACKAGE_ABOUT}
avconfig runs the module's export, import and advanced operations on this
machine, checks a configuration file before it is pushed and shows what an
import would change.")

# dpkg-shlibdeps looks for the package's own libraries in the staging folder
# of the package (relative folders) and, for avconfig, in the build tree,
# where it finds the library package's libraries; their dependency comes from
# the Depends above.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CMAKE_INSTALL_LIBDIR} ${CMAKE_INSTALL_LIBDIR}/trevaux ${PROJECT_BINARY_DIR}/src/trevaux
    ${PROJECT_BINARY_DIR}/platform/kxsettings ${PROJECT_BINARY_DIR}/platform)

# What a Debian package carries besides, in each package's own documents
# folder: the copyright and a changelog (changelog.gz: a native package, its
# version has no Debian revision); and the lintian overrides. Only in the
# packages, never in a plain `cmake --install`.
string(TIMESTAMP TREVAUX_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
                   COMMAND ${TREVAUX_GZIP} -9nkf ${PROJECT_BINARY_DIR}/debian/changelog
                   DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog)
add_custom_target(trevaux_debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
set(TREVAUX_DEBIAN_PACKAGES ${TREVAUX_LIBRARY_PACKAGE} libtrevaux-dev avconfig)
foreach(component package IN ZIP_LISTS CPACK_COMPONENTS_ALL TREVAUX_DEBIAN_PACKAGES)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME ${TREVAUX_LIBRARY_PACKAGE} COMPONENT Libraries EXCLUDE_FROM_ALL)
include(CPack)
