# zelmarind-cli: the one-port writer and the station, no Qt.
add_executable(zelmarind-cli ${CMAKE_CURRENT_LIST_DIR}/cli_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app_texts.h)
target_compile_definitions(zelmarind-cli PRIVATE ZELMARIND_VERSION="${PROJECT_VERSION}")
target_link_libraries(zelmarind-cli PRIVATE zelmarind_station zelmarind_cli zelmarind_warnings)
