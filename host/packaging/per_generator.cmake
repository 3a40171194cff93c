# Read by CPack once per generator: the Debian package installs the system
# component under /usr; the archive holds the portable component at its top
# level, as the updater unpacks it.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL system)
  set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
else()
  set(CPACK_COMPONENTS_ALL portable)
  set(CPACK_PACKAGING_INSTALL_PREFIX "/")
endif()
