# Converting a large Intel HEX file, timed from outside beside other converters.
add_executable(zelmarind-bench-hex ${CMAKE_CURRENT_LIST_DIR}/bench_hex.cpp)
target_link_libraries(zelmarind-bench-hex PRIVATE zelmarind_image zelmarind_warnings)
