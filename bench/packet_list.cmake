# How long cutting a 16 MiB image into frames (and loading it from a .bin) takes.
add_executable(zelmarind-bench-packet-list ${CMAKE_CURRENT_LIST_DIR}/bench_packet_list.cpp)
target_link_libraries(zelmarind-bench-packet-list PRIVATE zelmarind_link zelmarind_warnings)
