# Every icon of the app is made at build time from one drawing, the page's
# SVG: the window's icons, the bundle icons (32x32.png, 128x128.png,
# 128x128@2x.png, icon.icns, icon.ico) and the Linux icon theme sizes the
# packages install.
#
# Included from host/CMakeLists.txt before the shell, which compiles two of
# them into the window.

set(corvane_app_id "app.corvane.sync-server")
set(corvane_icon_source "${PROJECT_SOURCE_DIR}/ui/public/corvane.svg")
set(corvane_icons_dir "${CMAKE_BINARY_DIR}/icons")
set(corvane_icon_sizes 16 24 32 48 64 128 256 512)

find_program(RSVG_CONVERT rsvg-convert)
find_program(PNG2ICNS png2icns)
find_program(IMAGEMAGICK_CONVERT convert)
if(NOT RSVG_CONVERT OR NOT PNG2ICNS OR NOT IMAGEMAGICK_CONVERT)
  message(FATAL_ERROR "The app's icons need rsvg-convert, png2icns and convert; scripts/install-deps installs them")
endif()

set(corvane_icon_files
  ${corvane_icons_dir}/32x32.png ${corvane_icons_dir}/128x128.png ${corvane_icons_dir}/128x128@2x.png
  ${corvane_icons_dir}/icon.icns ${corvane_icons_dir}/icon.ico
  ${corvane_icons_dir}/hicolor/scalable/apps/${corvane_app_id}.svg)
foreach(size IN LISTS corvane_icon_sizes)
  list(APPEND corvane_icon_files ${corvane_icons_dir}/hicolor/${size}x${size}/apps/${corvane_app_id}.png)
endforeach()
add_custom_command(
  OUTPUT ${corvane_icon_files}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${corvane_icons_dir}
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/make_icons.sh ${corvane_icon_source} ${corvane_icons_dir} ${corvane_app_id}
  DEPENDS ${corvane_icon_source} ${CMAKE_CURRENT_LIST_DIR}/make_icons.sh
  COMMENT "Making the app's icons from ${corvane_icon_source}"
  VERBATIM)
add_custom_target(corvane_icons ALL DEPENDS ${corvane_icon_files})
