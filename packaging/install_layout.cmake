# Runs at install time, under the prefix of that install (make install's PREFIX, or /usr for
# the packages). /usr gets the system's paths, as distribution packages use them; /usr/local
# keeps the configuration in /etc too, where the binary, its man page and the unit's
# ConfigurationDirectory= look for it; any other prefix keeps everything below itself. The
# package format (set by cpack_per_format.cmake) picks where its family of systems keeps units
# and licences.
set(format "$ENV{UNITSCOPE_PACKAGE_FORMAT}")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(sysconf_dir /etc)
  if(format STREQUAL "RPM")
    set(unit_dir /usr/lib/systemd/system)
  else()
    set(unit_dir /lib/systemd/system)
  endif()
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
  set(sysconf_dir /etc)
  set(unit_dir /usr/local/lib/systemd/system)
else()
  set(sysconf_dir ${CMAKE_INSTALL_PREFIX}/etc)
  set(unit_dir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
set(UNITSCOPE_EXEC ${CMAKE_INSTALL_PREFIX}/${UNITSCOPE_BINDIR}/unitscope)
set(UNITSCOPE_CONFIG ${sysconf_dir}/vela-exporter/unitscope.yaml)

set(staged ${UNITSCOPE_STAGE_DIR}/unitscope.service)
configure_file(${UNITSCOPE_SOURCE_DIR}/unitscope.service.in ${staged} @ONLY)
file(INSTALL ${staged} ${UNITSCOPE_SOURCE_DIR}/unitscope.socket DESTINATION "${unit_dir}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(doc_dir ${CMAKE_INSTALL_PREFIX}/${UNITSCOPE_DOCDIR})
if(format STREQUAL "DEB")
  # Debian's places: the licence in the machine-readable copyright file, and the changelog.
  file(INSTALL ${UNITSCOPE_SOURCE_DIR}/debian/copyright ${UNITSCOPE_STAGE_DIR}/changelog.gz
       DESTINATION "${doc_dir}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(INSTALL ${UNITSCOPE_SOURCE_DIR}/debian/lintian-overrides
       DESTINATION "${CMAKE_INSTALL_PREFIX}/share/lintian/overrides" RENAME unitscope
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
elseif(format STREQUAL "RPM")
  file(INSTALL ${UNITSCOPE_LICENSE} DESTINATION "${CMAKE_INSTALL_PREFIX}/share/licenses/unitscope"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
else()
  file(INSTALL ${UNITSCOPE_LICENSE} DESTINATION "${doc_dir}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()

# An operator's edited configuration is never overwritten by a reinstall.
if(EXISTS "$ENV{DESTDIR}${UNITSCOPE_CONFIG}")
  message(STATUS "Keeping: $ENV{DESTDIR}${UNITSCOPE_CONFIG}")
else()
  file(INSTALL ${UNITSCOPE_SOURCE_DIR}/unitscope.yaml
       DESTINATION "${sysconf_dir}/vela-exporter"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
