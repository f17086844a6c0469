# Debian package: from the build directory, `cpack -G DEB`.
#   /usr/bin/hvk                       the agent
#   /opt/hvk/conf.yml.example          the configuration template (hvk --template); the
#                                      package never ships conf.yml, so dpkg never touches it
#   /opt/hvk/conf.yml.starter          a first configuration: host checks only, nothing sent
#   /etc/cron.d/hvk                    the every-minute line; it does nothing until
#                                      /opt/hvk/conf.yml exists, nor where systemd runs the timer
#   /lib/systemd/system/hvk.{timer,service}   the same pass, every minute, under systemd
#   /etc/logrotate.d/hvk               weekly rotation of /var/log/hvk.log, the passes' log
#   /usr/share/man/man1/hvk.1.gz       the manual page
#   /usr/share/doc/hvk/                copyright, changelog.Debian.gz and README.md.gz (the
#                                      operator's part of README.md)
#   /usr/share/lintian/overrides/hvk   the /opt/hvk override, with its reason

set(HVK_MAINTAINER "HVK maintainers <hvk@example.com>" CACHE STRING
    "Maintainer field of the Debian package (name <address>)")
# The Debian revision of the package: 3.1-1 is the first package of release 3.1.
set(HVK_DEBIAN_REVISION 1 CACHE STRING "Debian revision of the package version")
set(HVK_PACKAGE_VERSION ${PROJECT_VERSION}-${HVK_DEBIAN_REVISION})

# The template file comes from the binary itself, so it never drifts from --template.
set(HVK_TEMPLATE_FILE ${CMAKE_BINARY_DIR}/conf.yml.example)
add_custom_command(
  OUTPUT ${HVK_TEMPLATE_FILE}
  COMMAND ${CMAKE_COMMAND} -DHVK_BINARY=$<TARGET_FILE:hvk> -DOUTPUT=${HVK_TEMPLATE_FILE}
          -P ${CMAKE_SOURCE_DIR}/packaging/write_template.cmake
  DEPENDS hvk ${CMAKE_SOURCE_DIR}/packaging/write_template.cmake
  COMMENT "Writing conf.yml.example from hvk --template"
  VERBATIM)
add_custom_target(hvk_template ALL DEPENDS ${HVK_TEMPLATE_FILE})

# The copyright file and the changelog carry the configured maintainer.
set(HVK_PACKAGING_DIR ${CMAKE_BINARY_DIR}/packaging)
configure_file(${CMAKE_SOURCE_DIR}/packaging/copyright ${HVK_PACKAGING_DIR}/copyright @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.Debian ${HVK_PACKAGING_DIR}/changelog.Debian @ONLY)
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/changelog.Debian hvk_changelog_head LIMIT_COUNT 1)
if(NOT hvk_changelog_head MATCHES "^hvk \\(${HVK_PACKAGE_VERSION}\\) ")
  message(WARNING "packaging/changelog.Debian does not begin with an entry for ${HVK_PACKAGE_VERSION}: "
                  "add one before building the package")
endif()

# The operator's part of README.md (between the operator markers): the
# first-run recipe, the cron line, where files live.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/README.md)
file(READ ${CMAKE_SOURCE_DIR}/README.md hvk_readme)
set(hvk_operator_readme "# HVK for the operator\n")
while(TRUE)
  string(FIND "${hvk_readme}" "<!-- operator -->" hvk_begin)
  if(hvk_begin EQUAL -1)
    break()
  endif()
  string(SUBSTRING "${hvk_readme}" ${hvk_begin} -1 hvk_readme)
  string(LENGTH "<!-- operator -->" hvk_marker)
  string(SUBSTRING "${hvk_readme}" ${hvk_marker} -1 hvk_readme)
  string(FIND "${hvk_readme}" "<!-- /operator -->" hvk_end)
  if(hvk_end EQUAL -1)
    message(FATAL_ERROR "README.md: an operator marker is not closed")
  endif()
  string(SUBSTRING "${hvk_readme}" 0 ${hvk_end} hvk_part)
  string(APPEND hvk_operator_readme "${hvk_part}")
  string(SUBSTRING "${hvk_readme}" ${hvk_end} -1 hvk_readme)
endwhile()
file(WRITE ${HVK_PACKAGING_DIR}/README.md "${hvk_operator_readme}")
set(HVK_README ${HVK_PACKAGING_DIR}/README.md.gz)

# Compressed as Debian wants them: best compression, no name or time stamp
# inside, so the same sources give the same package.
find_program(HVK_GZIP gzip)
set(HVK_MAN_PAGE ${HVK_PACKAGING_DIR}/hvk.1.gz)
set(HVK_CHANGELOG ${HVK_PACKAGING_DIR}/changelog.Debian.gz)
foreach(pair "${CMAKE_SOURCE_DIR}/packaging/hvk.1|${HVK_MAN_PAGE}"
             "${HVK_PACKAGING_DIR}/changelog.Debian|${HVK_CHANGELOG}"
             "${HVK_PACKAGING_DIR}/README.md|${HVK_README}")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 in)
  list(GET pair 1 out)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${HVK_GZIP} -9n -c ${in} > ${out}
    DEPENDS ${in}
    COMMENT "Compressing ${out}")
endforeach()
# Everything the package holds besides the binary: `cpack` installs without
# building, so the package test and the README build this target first.
add_custom_target(hvk_package_files ALL DEPENDS ${HVK_TEMPLATE_FILE} ${HVK_MAN_PAGE} ${HVK_CHANGELOG} ${HVK_README})

set(hvk_rw_r__r__ OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The template holds placeholders only; conf.yml, made from it, is the one to protect.
install(FILES ${HVK_TEMPLATE_FILE} ${CMAKE_SOURCE_DIR}/examples/conf.yml.starter DESTINATION /opt/hvk
        PERMISSIONS ${hvk_rw_r__r__})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/hvk.cron DESTINATION /etc/cron.d RENAME hvk
        PERMISSIONS ${hvk_rw_r__r__})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/hvk.logrotate DESTINATION /etc/logrotate.d RENAME hvk
        PERMISSIONS ${hvk_rw_r__r__})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/hvk.service ${CMAKE_SOURCE_DIR}/packaging/hvk.timer
        DESTINATION /lib/systemd/system PERMISSIONS ${hvk_rw_r__r__})
install(FILES ${HVK_MAN_PAGE} DESTINATION share/man/man1 PERMISSIONS ${hvk_rw_r__r__})
install(FILES ${HVK_PACKAGING_DIR}/copyright ${HVK_CHANGELOG} ${HVK_README}
        DESTINATION share/doc/hvk PERMISSIONS ${hvk_rw_r__r__})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/hvk.lintian-overrides DESTINATION share/lintian/overrides
        RENAME hvk PERMISSIONS ${hvk_rw_r__r__})

# Packaging needs only the agent and the files above: keep cpack from building
# every test binary first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hvk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${HVK_DEBIAN_REVISION})
set(CPACK_PACKAGE_VENDOR "HVK")
set(CPACK_PACKAGE_CONTACT "${HVK_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${HVK_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "host-monitoring agent run every minute")
# The extended description, below the summary: cpack indents it and writes
# " ." for empty lines.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "HVK performs one monitoring pass of a Linux host per minute: it runs the
checks of its YAML configuration (CPU, load, memory, swap, disks, mount
points, folders, processes, ping, TCP sockets, HTTP(S) URLs, TLS
certificates, MySQL/MariaDB servers and queries, pushed values), sends
them to Graylog, Elasticsearch or InfluxDB, turns lasting failures into
alerts and notifies Microsoft Teams or PagerDuty.

Nothing runs until /opt/hvk/conf.yml exists; /opt/hvk/conf.yml.example is
a complete template to start from. A systemd timer, or a cron line where
systemd is not the init system, runs the passes.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# What the binary links (the C library, and the C++ runtime, yaml-cpp and PCRE2
# when they are not linked in) is computed by dpkg-shlibdeps. libcurl, OpenSSL,
# the MariaDB client and zlib (for compressed posts) are loaded with dlopen by
# the first check or post that needs them, so no tool can see them: they are
# named here, with iputils-ping for the ping command that the ping check runs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4, libssl3, libmariadb3, zlib1g, iputils-ping")
# The mysql check runs the database client command.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "default-mysql-client | mariadb-client")
# One scheduler must be there to run the passes: cron, or systemd for the timer.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cron | cron-daemon | systemd-sysv, logrotate")
# conffiles: the cron and logrotate files are the administrator's once edited,
# upgrades keep the edits. postinst/prerm/postrm: the log file, the timer, purge.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/conffiles
    ${CMAKE_SOURCE_DIR}/packaging/postinst
    ${CMAKE_SOURCE_DIR}/packaging/prerm
    ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES TRUE)
include(CPack)

if(HVK_TESTS)
  add_test(NAME packaging_deb
           COMMAND sh ${CMAKE_SOURCE_DIR}/packaging/test_package.sh ${CMAKE_BINARY_DIR})
  # 77: cpack or dpkg-deb is not installed here.
  set_tests_properties(packaging_deb PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
endif()
