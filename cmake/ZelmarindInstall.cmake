# What `cmake --install` puts in place and what `cpack -G DEB` packs: the three programs,
# a desktop entry with its icon, and a manual page for each program.
include(GNUInstallDirs)

foreach(program zelmarind zelmarind-cli zelmarind-sim)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${PROJECT_SOURCE_DIR}/app/share/${program}.1
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()
if(TARGET zelmarind)
  install(FILES ${PROJECT_SOURCE_DIR}/app/share/zelmarind.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${PROJECT_SOURCE_DIR}/app/share/zelmarind.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()

set(CPACK_PACKAGE_NAME zelmarind)
set(CPACK_PACKAGE_VENDOR "Zelmarind")
set(CPACK_PACKAGE_CONTACT "Zelmarind developers <dev@zelmarind.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Writes data images into controllers over a serial line")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6 (>= 2.36), libstdc++6 (>= 12), libqt6core6 (>= 6.4), libqt6gui6 (>= 6.4), libqt6widgets6 (>= 6.4)")
include(CPack)
