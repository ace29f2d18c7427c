# The Debian package (CPack, DEB generator): trevaux_<version>_amd64.deb with
# the run-time files and avconfig (the Runtime component), its manual page and
# completion, Depends computed by dpkg-shlibdeps. Made by `cpack` in a build
# configured with CMAKE_INSTALL_PREFIX=/usr (scripts/test-deb).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trevaux)
set(CPACK_PACKAGE_VENDOR "Vellmar Inc.")
set(CPACK_PACKAGE_CONTACT "Trevaux maintainers <trevaux@vellmar.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "antivirus configuration module and its command-line caller")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The module carries the antivirus settings of the endpoint-security client
between the machine and an XML configuration file, both ways. avconfig runs
its export, import and advanced operations on this machine, checks a
configuration file before it is pushed and shows what an import would change.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The package's own libraries, for dpkg-shlibdeps (relative to the package's
# staging folder).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_INSTALL_LIBDIR} ${CMAKE_INSTALL_LIBDIR}/trevaux)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The libraries are registered through dpkg's ldconfig trigger; the
# maintainer scripts that CPack would write to call ldconfig give way to
# ones that do nothing.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers
    ${PROJECT_SOURCE_DIR}/cmake/debian/postinst ${PROJECT_SOURCE_DIR}/cmake/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Runtime Debian)

# What a Debian package carries besides: the copyright, a changelog and the
# lintian overrides, only in the package (component Debian).
# A native package (its version has no Debian revision): changelog.gz.
string(TIMESTAMP TREVAUX_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
                   COMMAND ${TREVAUX_GZIP} -9nkf ${PROJECT_BINARY_DIR}/debian/changelog
                   DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog)
add_custom_target(trevaux_debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
set(TREVAUX_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/trevaux)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
        DESTINATION ${TREVAUX_DOC_DIR} COMPONENT Debian EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME trevaux COMPONENT Debian EXCLUDE_FROM_ALL)
include(CPack)
