# What an installation holds, and the Debian package (cpack -G DEB). The
# per-user archive is the same installation plus its marker and the menu
# script, put together by scripts/package.sh. A build without the window
# (VOXADEO_WINDOW=OFF) makes the voxadeo-cli package for servers instead.

include(GNUInstallDirs)
set(CPACK_PACKAGE_VENDOR "Voxadeo")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "AI Video Translation - EN to FR with Subtitle Burning")
set(CPACK_PACKAGE_CONTACT "Voxadeo <voxadeo@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://voxadeo.com")
# Shared libraries are found by dpkg-shlibdeps; what the programs start or
# talk to is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# The engines "Sur cet ordinateur" starts, looked up beside bin/ at run time
# (scripts/package.sh passes the builds of scripts/real-servers.sh).
set(VOXADEO_ENGINE_PROGRAMS "" CACHE STRING "whisper-server and llama-server to install")
if(VOXADEO_ENGINE_PROGRAMS)
  install(PROGRAMS ${VOXADEO_ENGINE_PROGRAMS} DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/voxadeo)
endif()

if(VOXADEO_WINDOW)
  install(TARGETS voxadeo voxadeo-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/com.voxadeo.app.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${PROJECT_SOURCE_DIR}/ui/public/icon.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
          RENAME com.voxadeo.app.svg)

  set(CPACK_PACKAGE_NAME voxadeo)
  # FFmpeg, the burn-in font and a Secret Service provider for the API key.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg, fonts-liberation2, gnome-keyring | keepassxc")
  # Both hold /usr/bin/voxadeo-cli: the desktop package replaces the server one.
  set(CPACK_DEBIAN_PACKAGE_CONFLICTS "voxadeo-cli")
  set(CPACK_DEBIAN_PACKAGE_REPLACES "voxadeo-cli")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "AI Video Translation - EN to FR with Subtitle Burning\n Voxadeo turns the English speech of a video into French subtitles (SubRip,\n WebVTT, or burned into an MP4) with an OpenAI-compatible speech and chat\n service. It includes the window (voxadeo) and the command line (voxadeo-cli).")
else()
  install(TARGETS voxadeo-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  set(CPACK_PACKAGE_NAME voxadeo-cli)
  # FFmpeg and the burn-in font; no desktop, no keyring.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg, fonts-liberation2")
  set(CPACK_DEBIAN_PACKAGE_CONFLICTS "voxadeo")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "AI Video Translation - EN to FR, command line only\n voxadeo-cli turns the English speech of videos into French subtitles (SubRip,\n WebVTT, or burned into an MP4) with an OpenAI-compatible speech and chat\n service, without a desktop: for servers and cluster nodes. The API key comes\n from a private key file, standard input or the environment.")
endif()
include(CPack)
