# Installation layout and the Debian package (CPack DEB) of the service.
#
# The program installs under the prefix (/usr in the package); the unit, the
# configuration and the log rotation go to the absolute places Debian expects.

include(GNUInstallDirs)

set(liftpass_packaging ${CMAKE_CURRENT_SOURCE_DIR}/packaging)

# The changelog names the version being packaged; it must be this project's.
file(STRINGS ${liftpass_packaging}/changelog liftpass_changelog_head LIMIT_COUNT 1)
if(NOT liftpass_changelog_head MATCHES "^liftpass \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog does not start with version ${PROJECT_VERSION}")
endif()

# Debian wants the changelog and the manual page compressed, reproducibly (-n).
foreach(doc changelog liftpass.1)
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/packaging/${doc}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/packaging
    COMMAND gzip -9n -c ${liftpass_packaging}/${doc} > ${CMAKE_CURRENT_BINARY_DIR}/packaging/${doc}.gz
    DEPENDS ${liftpass_packaging}/${doc}
    VERBATIM)
endforeach()
add_custom_target(liftpass_package_docs ALL DEPENDS
  ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz
  ${CMAKE_CURRENT_BINARY_DIR}/packaging/liftpass.1.gz)

# Debian's hardening: bind every symbol at start, so the relocation table can be
# read-only for the whole run.
target_link_options(liftpass PRIVATE LINKER:-z,relro,-z,now)

install(TARGETS liftpass RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# One unit file, two units: the service and the template for several instances, which
# differ only in the configuration file they read.
foreach(unit "liftpass.service|config.json|" "liftpass@.service|%i.json| (instance %i)")
  string(REPLACE "|" ";" unit "${unit}")
  list(GET unit 0 unit_name)
  list(GET unit 1 UNIT_CONFIG)
  list(GET unit 2 UNIT_INSTANCE)
  configure_file(${liftpass_packaging}/liftpass.service.in
                 ${CMAKE_CURRENT_BINARY_DIR}/packaging/${unit_name} @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/${unit_name} DESTINATION /lib/systemd/system)
endforeach()
# The listening sockets of both, for socket activation.
install(FILES ${liftpass_packaging}/liftpass.socket ${liftpass_packaging}/liftpass@.socket
  DESTINATION /lib/systemd/system)
install(FILES ${liftpass_packaging}/config.json DESTINATION /etc/liftpass
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${liftpass_packaging}/logrotate DESTINATION /etc/logrotate.d RENAME liftpass)
install(FILES ${liftpass_packaging}/copyright ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/liftpass)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/liftpass.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The alerting rules for the operator's Prometheus, and their runbook.
install(FILES ${liftpass_packaging}/prometheus/liftpass-alerts.yml
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/liftpass/prometheus)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/docs/runbook.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/liftpass)
# The HTTP interface of both listeners, for client generators and API tools; outside
# /usr/share/doc, which slim systems and container images leave out.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/docs/openapi.yaml
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/liftpass)
install(FILES ${liftpass_packaging}/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME liftpass)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME liftpass)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "elevator access-card back end")
set(CPACK_PACKAGE_DESCRIPTION
  "An HTTP service that answers, for an access-card request id, the floor of the\n"
  "user whose record in a PostgreSQL table carries it. Floor queries are released\n"
  "one every four seconds. The package holds the program, a hardened systemd unit,\n"
  "a configuration to complete and log rotation.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "liftpass maintainers <maintainers@liftpass.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# postinst creates the account with adduser; shlibdeps adds the libraries.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
# The runbook's checks of the database (pg_isready, psql) come from the client; the service
# itself needs only libpq.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "postgresql-client")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${liftpass_packaging}/conffiles ${liftpass_packaging}/postinst
  ${liftpass_packaging}/prerm ${liftpass_packaging}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The package checks build a .deb from this build with CPack, into a scratch directory,
# and test it: contents, lintian, the units, the maintainer scripts and a smoke run of
# the extracted program. package_systemd installs it into a Debian 12 container booted
# with systemd and runs it there; its root file system is built once (minutes, from the
# apt mirrors) and kept in /var/cache/liftpass-tests (shared by every clone on the machine)
# or, where that cannot be written, under systemd-rootfs/ of the build tree. Only the release build
# is what scripts/package ships.
if(LIFTPASS_TESTS AND CMAKE_BUILD_TYPE STREQUAL "Release")
  set(package_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/package)
  set(package_test_env "LIFTPASS_BUILD_DIR=${CMAKE_BINARY_DIR};LIFTPASS_CPACK=${CMAKE_CPACK_COMMAND};PYTHONPATH=${CMAKE_CURRENT_SOURCE_DIR}/tests")
  add_test(NAME package
           COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider ${package_tests}
                   --ignore=${package_tests}/test_package_systemd.py
           WORKING_DIRECTORY ${package_tests})
  set_tests_properties(package PROPERTIES ENVIRONMENT "${package_test_env}" TIMEOUT 600)
  add_test(NAME package_systemd
           COMMAND ${Python3_EXECUTABLE} -m pytest -q -rs -p no:cacheprovider
                   ${package_tests}/test_package_systemd.py
           WORKING_DIRECTORY ${package_tests})
  set_tests_properties(package_systemd PROPERTIES ENVIRONMENT "${package_test_env}" TIMEOUT 1200)
  # Each builds a package, and the systemd check boots a container: one such at a time
  # (the container image's test takes the same lock), started early.
  set_tests_properties(package package_systemd PROPERTIES RESOURCE_LOCK systems COST 600)
endif()
