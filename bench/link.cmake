# The link benchmarks' own programs, in plain C: a controller that owns the pseudo-terminal and
# times the tool under test, and the least tool possible, as the floor to measure against.
set(_zel_bench_c_warnings -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wformat=2 $<$<BOOL:${ZELMARIND_WERROR}>:-Werror>)

add_executable(zelmarind-bench-controller ${CMAKE_CURRENT_LIST_DIR}/bench_controller.c)
target_compile_options(zelmarind-bench-controller PRIVATE ${_zel_bench_c_warnings})
target_link_libraries(zelmarind-bench-controller PRIVATE util)
set_target_properties(zelmarind-bench-controller PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON)

add_executable(zelmarind-bench-floor ${CMAKE_CURRENT_LIST_DIR}/floor_tool.c)
target_compile_options(zelmarind-bench-floor PRIVATE ${_zel_bench_c_warnings})
set_target_properties(zelmarind-bench-floor PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON)
find_package(Threads REQUIRED)
target_link_libraries(zelmarind-bench-floor PRIVATE Threads::Threads)
