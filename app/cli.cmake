# zelmarind-cli: the core and the serial port, no Qt.
add_library(zelmarind_cli STATIC
  ${CMAKE_CURRENT_LIST_DIR}/cli_writer.cpp ${CMAKE_CURRENT_LIST_DIR}/cli_writer.h
  ${CMAKE_CURRENT_LIST_DIR}/cli_progress.cpp ${CMAKE_CURRENT_LIST_DIR}/cli_progress.h
  ${CMAKE_CURRENT_LIST_DIR}/cli_messages.cpp ${CMAKE_CURRENT_LIST_DIR}/cli_messages.h
  ${CMAKE_CURRENT_LIST_DIR}/cli_ports.cpp ${CMAKE_CURRENT_LIST_DIR}/cli_ports.h
  ${CMAKE_CURRENT_LIST_DIR}/port_args.cpp ${CMAKE_CURRENT_LIST_DIR}/port_args.h
  ${CMAKE_CURRENT_LIST_DIR}/result_log.cpp ${CMAKE_CURRENT_LIST_DIR}/result_log.h
  # The line's database: the spool, the sender and the yield report.
  ${CMAKE_CURRENT_LIST_DIR}/result_spool.cpp ${CMAKE_CURRENT_LIST_DIR}/result_spool.h
  ${CMAKE_CURRENT_LIST_DIR}/result_database.cpp ${CMAKE_CURRENT_LIST_DIR}/result_database.h
  ${CMAKE_CURRENT_LIST_DIR}/yield_report.cpp ${CMAKE_CURRENT_LIST_DIR}/yield_report.h
  ${CMAKE_CURRENT_LIST_DIR}/station.cpp ${CMAKE_CURRENT_LIST_DIR}/station.h
  ${CMAKE_CURRENT_LIST_DIR}/station_table.cpp ${CMAKE_CURRENT_LIST_DIR}/station_table.h
  # The one file that binds a port's writer to the serial port and the write session.
  ${CMAKE_CURRENT_LIST_DIR}/port_writer.h ${CMAKE_CURRENT_LIST_DIR}/port_writer_session.cpp)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
find_package(nlohmann_json 3 REQUIRED)
target_link_libraries(zelmarind_cli PUBLIC zelmarind_driver zelmarind_texts zelmarind_link
                      PRIVATE PkgConfig::LIBPQ nlohmann_json::nlohmann_json zelmarind_warnings)
add_executable(zelmarind-cli ${CMAKE_CURRENT_LIST_DIR}/cli_main.cpp)
target_compile_definitions(zelmarind-cli PRIVATE ZELMARIND_VERSION="${PROJECT_VERSION}")
target_link_libraries(zelmarind-cli PRIVATE zelmarind_cli zelmarind_warnings)
