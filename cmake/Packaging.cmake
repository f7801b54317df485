# The desktop side of an installation (launcher, icon, file types, AppStream
# metadata, manual page, bash completion) and the Debian package:
#   cmake --build build --target package   ->  build/lumotrek_<version>_amd64.deb
set(LT_PACKAGING "${CMAKE_SOURCE_DIR}/packaging")

# The manual page and the completion script are written by the program from
# its command table, so they know every command and option its --help knows.
set(LT_MANUAL "${CMAKE_BINARY_DIR}/lumotrek.1")
set(LT_COMPLETION "${CMAKE_BINARY_DIR}/lumotrek.bash-completion")
add_custom_command(
  OUTPUT "${LT_MANUAL}" "${LT_MANUAL}.gz" "${LT_COMPLETION}"
  COMMAND "${CMAKE_COMMAND}" "-DPROGRAM=$<TARGET_FILE:lumotrek>" "-DMANUAL=${LT_MANUAL}"
          "-DCOMPLETION=${LT_COMPLETION}" -P "${CMAKE_SOURCE_DIR}/cmake/WriteManual.cmake"
  DEPENDS lumotrek "${CMAKE_SOURCE_DIR}/cmake/WriteManual.cmake"
  COMMENT "Writing the manual page and the bash completion"
  VERBATIM)
add_custom_target(lt_manual ALL DEPENDS "${LT_MANUAL}.gz" "${LT_COMPLETION}")

# The release date in the metadata and the changelog: the commit's date
# where the build reproduces one (SOURCE_DATE_EPOCH), else today.
string(TIMESTAMP LT_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP LT_RELEASE_RFC2822 "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(LT_VERSION "${PROJECT_VERSION}")
configure_file("${LT_PACKAGING}/app.lumotrek.studio.metainfo.xml"
               "${CMAKE_BINARY_DIR}/app.lumotrek.studio.metainfo.xml" @ONLY)
file(WRITE "${CMAKE_BINARY_DIR}/changelog"
     "lumotrek (${PROJECT_VERSION}) stable; urgency=medium\n\n"
     "  * Release ${PROJECT_VERSION}.\n\n"
     " -- Lumotrek <support@lumotrek.app>  ${LT_RELEASE_RFC2822}\n")
add_custom_command(
  OUTPUT "${CMAKE_BINARY_DIR}/changelog.gz"
  COMMAND gzip -9 -n -f -k "${CMAKE_BINARY_DIR}/changelog"
  DEPENDS "${CMAKE_BINARY_DIR}/changelog"
  VERBATIM)
add_custom_target(lt_changelog ALL DEPENDS "${CMAKE_BINARY_DIR}/changelog.gz")

install(FILES "${LT_PACKAGING}/lumotrek.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES "${LT_SOURCE_RESOURCES}/ui/frame/lumotrek.svg"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps")
install(FILES "${LT_PACKAGING}/lumotrek-mime.xml" DESTINATION "${CMAKE_INSTALL_DATADIR}/mime/packages"
        RENAME lumotrek.xml)
install(FILES "${CMAKE_BINARY_DIR}/app.lumotrek.studio.metainfo.xml" DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")
install(FILES "${LT_MANUAL}.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${LT_COMPLETION}" DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
        RENAME lumotrek)
install(FILES "${LT_PACKAGING}/copyright" "${CMAKE_BINARY_DIR}/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumotrek)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR Lumotrek)
set(CPACK_PACKAGE_CONTACT "Lumotrek <support@lumotrek.app>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://lumotrek.app")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The outside programs the renders and the geotagger start.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "chromium-headless-shell, ffmpeg, libimage-exiftool-perl, xdg-utils")
# The generated pages name these fonts.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-core, fonts-liberation2, fonts-noto-color-emoji")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "route videos, tour maps and elevation videos from GPS tracks")
# CPack puts the summary first and indents these lines; an empty line
# separates paragraphs.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Lumotrek Studio turns the GPS tracks of hikes, rides and journeys (GPX, FIT,
NMEA, KML, KMZ, TCX, GeoJSON) into media: a route animation video in which a
camera flies along the growing track over a 3D map with statistic overlays, a
still tour map, and an animated elevation profile. It also geotags photos and
videos by matching their capture times to a track.

The studio runs in a desktop window; the lumotrek command does the same work
from a terminal. Without a Mapbox access token it draws a built-in offline
world map.")
include(CPack)
