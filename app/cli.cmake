# zelmarind-cli: the core and the serial port, no Qt.
add_library(zelmarind_cli STATIC
  ${CMAKE_CURRENT_LIST_DIR}/cli_writer.cpp ${CMAKE_CURRENT_LIST_DIR}/cli_writer.h
  ${CMAKE_CURRENT_LIST_DIR}/cli_progress.cpp ${CMAKE_CURRENT_LIST_DIR}/cli_progress.h
  ${CMAKE_CURRENT_LIST_DIR}/cli_messages.cpp ${CMAKE_CURRENT_LIST_DIR}/cli_messages.h
  ${CMAKE_CURRENT_LIST_DIR}/cli_ports.cpp ${CMAKE_CURRENT_LIST_DIR}/cli_ports.h)
target_link_libraries(zelmarind_cli PUBLIC zelmarind_driver zelmarind_texts zelmarind_link
                      PRIVATE zelmarind_warnings)
add_executable(zelmarind-cli ${CMAKE_CURRENT_LIST_DIR}/cli_main.cpp)
target_compile_definitions(zelmarind-cli PRIVATE ZELMARIND_VERSION="${PROJECT_VERSION}")
target_link_libraries(zelmarind-cli PRIVATE zelmarind_cli zelmarind_warnings)
