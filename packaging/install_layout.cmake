# Runs at install time, under the prefix of that install (make install's PREFIX, or /usr for
# the package). /usr gets the system's paths, as distribution packages use them; any other
# prefix keeps everything below itself.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(sysconf_dir /etc)
  set(unit_dir /lib/systemd/system)
else()
  set(sysconf_dir ${CMAKE_INSTALL_PREFIX}/etc)
  set(unit_dir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
set(UNITSCOPE_EXEC ${CMAKE_INSTALL_PREFIX}/${UNITSCOPE_BINDIR}/unitscope)
set(UNITSCOPE_CONFIG ${sysconf_dir}/vela-exporter/unitscope.yaml)

set(staged ${UNITSCOPE_STAGE_DIR}/unitscope.service)
configure_file(${UNITSCOPE_SOURCE_DIR}/unitscope.service.in ${staged} @ONLY)
file(INSTALL ${staged} DESTINATION "${unit_dir}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# An operator's edited configuration is never overwritten by a reinstall.
if(EXISTS "$ENV{DESTDIR}${UNITSCOPE_CONFIG}")
  message(STATUS "Keeping: $ENV{DESTDIR}${UNITSCOPE_CONFIG}")
else()
  file(INSTALL ${UNITSCOPE_SOURCE_DIR}/unitscope.yaml
       DESTINATION "${sysconf_dir}/vela-exporter"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
