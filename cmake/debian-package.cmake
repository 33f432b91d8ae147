# The Debian package of a Linux build (cpack -G DEB in the build folder): the program in
# /usr/bin, its manual page, the service's unit (installed, not enabled), and the licence
# (copyright) and package changelog in /usr/share/doc/echo-server. The package's version is
# the project's, plus a Debian revision.

set(ECHO_DEB_REVISION 1)
set(echo_deb_version ${PROJECT_VERSION}-${ECHO_DEB_REVISION})

# The changelog's newest entry must be for the version being packaged.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog echo_changelog_head LIMIT_COUNT 1)
string(FIND "${echo_changelog_head}" "echo-server (${echo_deb_version}) " echo_changelog_at)
if(NOT echo_changelog_at EQUAL 0)
  message(FATAL_ERROR "packaging/debian/changelog: the newest entry is not for ${echo_deb_version}")
endif()

# Debian ships these compressed, with no name or time stamp in the gzip header. The manual
# page is given the version first.
set(echo_deb_docs ${PROJECT_BINARY_DIR}/debian-docs)
configure_file(${PROJECT_SOURCE_DIR}/docs/echo-server.1.in ${echo_deb_docs}/echo-server.1 @ONLY)
add_custom_command(
  OUTPUT ${echo_deb_docs}/echo-server.1.gz ${echo_deb_docs}/changelog.Debian.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${echo_deb_docs}
  COMMAND sh -c "gzip -9nc \"$0\" >\"$1\"" ${echo_deb_docs}/echo-server.1 ${echo_deb_docs}/echo-server.1.gz
  COMMAND sh -c "gzip -9nc \"$0\" >\"$1\"" ${PROJECT_SOURCE_DIR}/packaging/debian/changelog ${echo_deb_docs}/changelog.Debian.gz
  DEPENDS ${echo_deb_docs}/echo-server.1 ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
  VERBATIM)
add_custom_target(debian_docs ALL DEPENDS ${echo_deb_docs}/echo-server.1.gz ${echo_deb_docs}/changelog.Debian.gz)
install(FILES ${echo_deb_docs}/echo-server.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${echo_deb_docs}/changelog.Debian.gz ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/echo-server)
# The unit names /usr/bin/echo-server, so it goes into the package alone, not into an install
# under another prefix (cmake --install).
install(FILES ${PROJECT_SOURCE_DIR}/packaging/echo-server.service DESTINATION lib/systemd/system
        COMPONENT service EXCLUDE_FROM_ALL)

# The only shared library the program uses is the C library (its C++ runtime is linked in):
# the package needs the glibc it was built against or later, as Debian's own shlibs say.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dM -E -x c++ -include features.h /dev/null
                OUTPUT_VARIABLE echo_glibc_macros RESULT_VARIABLE echo_glibc_result)
string(REGEX MATCH "#define __GLIBC__ ([0-9]+)" echo_glibc_major "${echo_glibc_macros}")
set(echo_glibc_major ${CMAKE_MATCH_1})
string(REGEX MATCH "#define __GLIBC_MINOR__ ([0-9]+)" echo_glibc_minor "${echo_glibc_macros}")
set(echo_glibc_minor ${CMAKE_MATCH_1})
if(NOT echo_glibc_result EQUAL 0 OR echo_glibc_major STREQUAL "" OR echo_glibc_minor STREQUAL "")
  message(FATAL_ERROR "could not tell the glibc version of ${CMAKE_CXX_COMPILER}")
endif()

# Debian's name for the target processor.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(echo_deb_arch arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(echo_deb_arch amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^i.86$")
  set(echo_deb_arch i386)
else()
  set(echo_deb_arch ${CMAKE_SYSTEM_PROCESSOR})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME echo-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "echo-server maintainers <maintainers@echo-server.invalid>")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ECHO_DEB_REVISION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${echo_deb_arch})
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${echo_glibc_major}.${echo_glibc_minor})")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [[HTTP and TCP echo server for testing clients and proxies
echo-server shows a network client exactly what reached the server. On TCP
port 5000 it answers an HTTP GET with its path and query string and a POST
with its path and body, as plain UTF-8 text. On TCP port 5001 it sends back
every byte a client sends, unchanged and in order.
.
Ports and texts are fixed: there are no options and no configuration file.
Use it to debug clients, firewalls, proxies and load balancers, or to teach
networking. Its console messages are in Chinese. A hardened systemd service
is included, not enabled: systemctl enable --now echo-server starts it.]])
set(CPACK_STRIP_FILES ON)
# Everything installed by default, and the unit.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/"
                                 "${PROJECT_BINARY_DIR};${PROJECT_NAME};service;/")
# What dpkg runs: the unit known to systemd and stopped on removal, its links removed on purge.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
