# Installable packages of the desktop app: a Debian package that installs
# under /usr, and the relocatable archive that the updater installs (the
# installation folder's contents inside one top folder, so that unpacking it
# anywhere makes a folder of its own). `make package` builds both with CPack.
# The icons come from icons.cmake.
#
# Included from host/CMakeLists.txt after the app's target exists.

if(NOT TARGET CorvaneSync)
  return()
endif()

# The version lives once, in the app's built-in settings.
file(STRINGS ${PROJECT_SOURCE_DIR}/host/src/core/config.hpp corvane_version_line
     REGEX "inline constexpr std::string_view version = ")
string(REGEX REPLACE ".*version = \"([^\"]+)\".*" "\\1" corvane_app_version "${corvane_version_line}")
# ---- What goes where ------------------------------------------------------------
# Two components: `system` for the Debian package (prefix /usr) and
# `portable` for the archive (prefix: the installation folder itself).
set(corvane_linux_dir ${CMAKE_CURRENT_LIST_DIR}/linux)
set(corvane_marker ${CMAKE_BINARY_DIR}/corvane-sync.installation)
file(WRITE ${corvane_marker} "${corvane_app_version}\n")

foreach(component IN ITEMS system portable)
  if(component STREQUAL "system")
    set(bin_dir bin)
  else()
    set(bin_dir .)
  endif()
  install(TARGETS CorvaneSync RUNTIME DESTINATION ${bin_dir} COMPONENT ${component})
  install(FILES ${corvane_linux_dir}/${corvane_app_id}.desktop DESTINATION share/applications COMPONENT ${component})
  install(FILES ${corvane_linux_dir}/${corvane_app_id}.metainfo.xml DESTINATION share/metainfo COMPONENT ${component})
  install(DIRECTORY ${corvane_icons_dir}/hicolor DESTINATION share/icons COMPONENT ${component})
endforeach()
# The documents every package carries: the machine-readable copyright (this
# project's licence and those of what is compiled in), the changelog and the
# manual pages, made from their sources on every build.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
set(corvane_docs_dir ${CMAKE_BINARY_DIR}/package-docs)
set(corvane_docs ${corvane_docs_dir}/copyright ${corvane_docs_dir}/changelog.gz
    ${corvane_docs_dir}/CorvaneSync.1.gz ${corvane_docs_dir}/corvane-sync-server.1.gz)
add_custom_command(OUTPUT ${corvane_docs}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/make_docs.py ${corvane_docs_dir} ${PROJECT_SOURCE_DIR}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/make_docs.py ${CMAKE_CURRENT_LIST_DIR}/debian/changelog
    ${PROJECT_SOURCE_DIR}/ui/package-lock.json ${PROJECT_SOURCE_DIR}/docs/man/CorvaneSync.1.scd
    ${PROJECT_SOURCE_DIR}/docs/man/corvane-sync-server.1.scd
  COMMENT "Writing the packages' copyright, changelog and manual pages"
  VERBATIM)
add_custom_target(corvane_package_docs ALL DEPENDS ${corvane_docs})
foreach(component IN ITEMS system portable)
  install(FILES ${corvane_docs_dir}/copyright ${corvane_docs_dir}/changelog.gz
          DESTINATION share/doc/corvane-sync COMPONENT ${component})
endforeach()
install(FILES ${corvane_docs_dir}/CorvaneSync.1.gz ${corvane_docs_dir}/corvane-sync-server.1.gz
        DESTINATION share/man/man1 COMPONENT system)
# The headless tool ships with the system package, for servers and scripts.
install(TARGETS corvane-sync-server RUNTIME DESTINATION bin COMPONENT system)

# The updater replaces a folder only when it carries this marker, and the
# marker lists every entry the archive puts there: the updater leaves a
# folder that holds anything else alone. Written last, when everything else
# is in place.
install(FILES ${corvane_marker} DESTINATION . COMPONENT portable)
install(CODE [[
  set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${root}" "${root}/*")
  list(SORT entries)
  file(STRINGS "${root}/corvane-sync.installation" marker_lines LIMIT_COUNT 1)
  set(manifest "${marker_lines}
")
  foreach(entry IN LISTS entries)
    if(entry STREQUAL "corvane-sync.installation")
      continue()
    endif()
    if(IS_DIRECTORY "${root}/${entry}" AND NOT IS_SYMLINK "${root}/${entry}")
      string(APPEND manifest "${entry}/
")
    else()
      string(APPEND manifest "${entry}
")
    endif()
  endforeach()
  file(WRITE "${root}/corvane-sync.installation" "${manifest}")
]] COMPONENT portable)

# ---- CPack ----------------------------------------------------------------------
set(CPACK_PACKAGE_NAME "corvane-sync")
set(CPACK_PACKAGE_VENDOR "Corvane")
set(CPACK_PACKAGE_VERSION "${corvane_app_version}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Wireless music sync server for the Corvane phone app")
set(CPACK_PACKAGE_DESCRIPTION "Corvane Sync shares a chosen music folder (music, lyrics and pictures)
with the Corvane phone app over the local network. You tick what to
share; the phone lists and downloads exactly that. It only reads the
folder. The headless tool corvane-sync-server serves a folder without
the window.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://corvane.app/sync")
set(CPACK_PACKAGE_CONTACT "Corvane <support@corvane.app>")
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/per_generator.cmake")
# The programs are stripped; the Debian package's debug information goes
# into corvane-sync-dbgsym under /usr/lib/debug/.build-id/, where crash
# reports find it to name functions, files and lines (per_generator.cmake).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
# The archive's top folder is set per generator (per_generator.cmake).

set(CPACK_DEBIAN_PACKAGE_SECTION "sound")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "hicolor-icon-theme, fonts-noto-color-emoji")

# The archive's name is the one the release script and the feed use.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(corvane_platform "linux-x86_64")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(corvane_platform "linux-aarch64")
else()
  set(corvane_platform "linux-${CMAKE_SYSTEM_PROCESSOR}")
endif()
set(CPACK_ARCHIVE_FILE_NAME "CorvaneSync-${corvane_app_version}-${corvane_platform}")

include(CPack)

# ---- Checks -------------------------------------------------------------------------
if(NOT CORVANE_BUILD_TESTS)
  return()
endif()
find_package(Python3 COMPONENTS Interpreter)
set(corvane_package_test_dir ${CMAKE_BINARY_DIR}/package-check)
# A folder of its own, emptied first, so an older version's files never count.
add_test(NAME host.package_build
  COMMAND sh -c "rm -rf \"$1\" && exec \"$2\" --config \"$3\" -B \"$1\"" package-build
    ${corvane_package_test_dir} ${CMAKE_CPACK_COMMAND} ${CMAKE_BINARY_DIR}/CPackConfig.cmake)
set_tests_properties(host.package_build PROPERTIES FIXTURES_SETUP corvane_packages TIMEOUT 600)
add_test(NAME host.package_contents
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/tests/check_packages.py contents
    --packages ${corvane_package_test_dir} --version ${corvane_app_version})
add_test(NAME host.package_archive_starts
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/tests/check_packages.py starts
    --packages ${corvane_package_test_dir} --version ${corvane_app_version}
    --harness ${PROJECT_SOURCE_DIR}/host/tests)
set_tests_properties(host.package_contents host.package_archive_starts PROPERTIES
  FIXTURES_REQUIRED corvane_packages TIMEOUT 300 SKIP_RETURN_CODE 77)
# One real window at a time, as the shell's tests.
set_tests_properties(host.package_archive_starts PROPERTIES RESOURCE_LOCK real_window)

# The archive's copy updates itself in a real window: see the script.
add_test(NAME host.package_updates_itself
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/host/tests/xvfb_update_test.py
    --packages ${corvane_package_test_dir} --version ${corvane_app_version}
    --endpoint ${CORVANE_SYNC_UPDATE_ENDPOINT} --public-key ${CORVANE_SYNC_UPDATE_PUBLIC_KEY}
    --fixtures ${PROJECT_SOURCE_DIR}/host/tests/update --release ${PROJECT_SOURCE_DIR}/scripts/release)
set_tests_properties(host.package_updates_itself PROPERTIES
  FIXTURES_REQUIRED corvane_packages TIMEOUT 300 SKIP_RETURN_CODE 77 RESOURCE_LOCK real_window)
