# The window program: build/bin/zelmarind.
add_executable(zelmarind ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(zelmarind PRIVATE zelmarind_window zelmarind_warnings)
# The same program with the test hooks of its boxes (Progr_1/message_boxes.h), for the tests
# that run the window as a process where no one can press OK. Built for the tests only and never
# installed: the program above, which the package holds, cannot turn them on.
if(ZELMARIND_TESTS)
  add_executable(zelmarind-test-hooks ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
  target_link_libraries(zelmarind-test-hooks PRIVATE zelmarind_window zelmarind_warnings)
  target_compile_definitions(zelmarind-test-hooks PRIVATE ZELMARIND_TEST_HOOKS)
endif()
