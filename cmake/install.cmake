# What `cmake --install` puts in place: the executable, its desktop entry (named after
# the application id, so the desktop matches the running windows to it) and its icons
# in the hicolor theme.
include(GNUInstallDirs)
set(TESSARY_PACKAGING_DIR "${CMAKE_SOURCE_DIR}/packaging")

install(TARGETS tessary RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")

# The entry names the executable by its installed path, known only at install time
# (`--prefix` may change it), so the entry is written then.
install(CODE "
  set(TESSARY_INSTALLED_EXECUTABLE \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tessary\")
  configure_file(\"${TESSARY_PACKAGING_DIR}/app.tessary.desktop.desktop.in\"
                 \"${CMAKE_BINARY_DIR}/packaging/app.tessary.desktop.desktop\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\" TYPE FILE
       FILES \"${CMAKE_BINARY_DIR}/packaging/app.tessary.desktop.desktop\")
")

foreach(size 48x48 128x128 256x256)
  install(FILES "${TESSARY_PACKAGING_DIR}/icons/${size}/app.tessary.desktop.png"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps")
endforeach()
install(FILES "${TESSARY_PACKAGING_DIR}/icons/app.tessary.desktop.svg"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps")
