# The window program: build/bin/zelmarind.
add_executable(zelmarind ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(zelmarind PRIVATE zelmarind_window zelmarind_warnings)
