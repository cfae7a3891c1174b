# Run when installing, once the prefix is known (the package installs to /usr, a user's
# build to /usr/local): the units name the binaries and the options files where this install
# puts them. As GNUInstallDirs has it, a /usr install keeps its settings in /etc, any other
# under its prefix. Expects FLENKO_PACKAGING_SOURCE and FLENKO_PACKAGING_BINARY.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(flenko_sysconfdir "/etc")
else()
  set(flenko_sysconfdir "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(FLENKO_BINARY "${CMAKE_INSTALL_PREFIX}/bin/flenko")
set(FLENKO_ENVIRONMENT_FILE "${flenko_sysconfdir}/default/flenko")
set(FLENKO_EXPORTER_BINARY "${CMAKE_INSTALL_PREFIX}/bin/flenko-exporter")
set(FLENKO_EXPORTER_ENVIRONMENT_FILE "${flenko_sysconfdir}/default/flenko-exporter")
set(FLENKO_DOC_DIR "${CMAKE_INSTALL_PREFIX}/share/doc/flenko")

string(MAKE_C_IDENTIFIER "${CMAKE_INSTALL_PREFIX}" flenko_prefix_tag)
foreach(name flenko flenko-exporter)
  set(flenko_unit "${FLENKO_PACKAGING_BINARY}/${flenko_prefix_tag}/${name}.service")
  configure_file("${FLENKO_PACKAGING_SOURCE}/${name}.service.in" "${flenko_unit}" @ONLY)
  file(INSTALL "${flenko_unit}" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")

  # Never over an admin's own settings.
  if(EXISTS "$ENV{DESTDIR}${flenko_sysconfdir}/default/${name}")
    message(STATUS "Kept: $ENV{DESTDIR}${flenko_sysconfdir}/default/${name}")
  else()
    file(INSTALL "${FLENKO_PACKAGING_SOURCE}/${name}.default"
      DESTINATION "${flenko_sysconfdir}/default" RENAME ${name})
  endif()
endforeach()
