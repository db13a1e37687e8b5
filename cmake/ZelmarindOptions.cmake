# Warnings, sanitizers and the one helper every test target goes through.

add_library(zelmarind_warnings INTERFACE)
target_compile_options(zelmarind_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
  -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough
  $<$<BOOL:${ZELMARIND_WERROR}>:-Werror>)

if(ZELMARIND_SANITIZE STREQUAL "address")
  set(_zel_san -fsanitize=address,undefined -fno-sanitize-recover=undefined)
elseif(ZELMARIND_SANITIZE STREQUAL "undefined")
  set(_zel_san -fsanitize=undefined -fno-sanitize-recover=undefined)
elseif(ZELMARIND_SANITIZE STREQUAL "thread")
  set(_zel_san -fsanitize=thread)
elseif(NOT ZELMARIND_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZELMARIND_SANITIZE must be empty, address, undefined or thread")
endif()
# Coverage feedback for libFuzzer in every library the fuzz targets link.
if(ZELMARIND_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZELMARIND_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Line tables are all a backtrace of a crash needs, and full debug information made a third of
# the optimised build's compile time. A debugging session wants a Debug build anyway.
add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)

if(_zel_san)
  # The instrumentation defeats GCC's flow analysis: these two warn on library code (std::regex,
  # std::function) that is fine in the plain build, which keeps them on.
  add_compile_options(${_zel_san} -fno-omit-frame-pointer
                      $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized> -Wno-null-dereference)
  add_link_options(${_zel_san})
  # A sanitizer build exists to run the tests, not to ship. -O1 keeps the instrumented port and
  # engine fast enough for the tests that play a line in real time, and line tables are all a
  # report's stack needs; -O2 with full debug information took twice as long to build.
  add_compile_options(-O1 -g1)
endif()

# The headers nearly every test includes, compiled once per build and reused by each test program
# (a test is mostly one source file, so a header set of its own would save nothing). GCC takes a
# precompiled header only when it was made with the same options, so the sets are made by
# targets that carry the test programs' own: one for the tests without Qt, one for those with it.
set(zelmarind_test_headers <gtest/gtest.h> <algorithm> <chrono> <cstdint> <cstdlib> <filesystem>
    <fstream> <functional> <map> <memory> <optional> <regex> <set> <sstream> <string> <vector>
    <fcntl.h> <poll.h> <sys/stat.h> <sys/wait.h> <unistd.h>)
# The Qt headers of the window and its tests.
set(zelmarind_qt_headers <QAction> <QApplication> <QComboBox> <QDialog> <QLabel> <QLineEdit>
    <QMessageBox> <QObject> <QProgressBar> <QPushButton> <QStatusBar> <QString> <QTimer>
    <QToolBar> <QToolButton> <QTreeWidget> <QWidget>)

# Test code is built without optimisation under a sanitizer: what is tested is the product, which
# keeps -O1, and the test bodies are most of the build. Under AddressSanitizer the test bodies
# keep its memory checks, since their buffers go into the product, but not the checks of
# UndefinedBehaviorSanitizer on each arithmetic step: those stay on the product, and on the
# test bodies they more than doubled the build's compile time. The programs the tests start,
# the libraries they link and the runtime of both sanitizers are the same as before.
function(zelmarind_test_options target)
  target_link_libraries(${target} PRIVATE GTest::gtest zelmarind_warnings)
  if(_zel_san)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  if(ZELMARIND_SANITIZE STREQUAL "address")
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
  endif()
endfunction()

# add_unit_test(NAME SOURCES... LIBS lib... [LABELS label...] [FIXTURE name] [ENV NAME=value...]
#               [COST seconds] [NO_THREADS])
# FIXTURE: the tests need that ctest fixture (set up once per ctest run) and hold it alone, one
# test at a time, since some of them take the shared resource away in mid-test.
# NO_THREADS: the tests start no thread and no program that does, so ThreadSanitizer has nothing
# to watch in them; a ThreadSanitizer build neither builds nor runs them unless asked by name
# (AddressSanitizer still runs them).
function(add_unit_test name)
  cmake_parse_arguments(ARG "NO_THREADS" "FIXTURE;COST" "LIBS;LABELS;ENV" ${ARGN})
  set(skip OFF)
  if(ARG_NO_THREADS AND ZELMARIND_SANITIZE STREQUAL "thread")
    set(skip ON)
  endif()
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  zelmarind_test_options(${name})
  # The Qt tests take the header set made with Qt's options, the others the plain one.
  if("zelmarind_gui_testing" IN_LIST ARG_LIBS OR "zelmarind_window" IN_LIST ARG_LIBS)
    target_precompile_headers(${name} REUSE_FROM zelmarind_gui_test_headers)
  else()
    target_precompile_headers(${name} REUSE_FROM zelmarind_test_headers)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(skip)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    return()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT 120
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  # Not through PROPERTIES above: it cannot carry a list, so a second label became a property
  # name and e.g. "thread-safe" was silently lost. ctest runs this after the discovery, which
  # leaves the discovered names in ${name}_TESTS.
  set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  set(fixture_line "")
  if(ARG_FIXTURE)
    set(fixture_line "  set_tests_properties(\${${name}_TESTS} PROPERTIES FIXTURES_REQUIRED ${ARG_FIXTURE} RESOURCE_LOCK ${ARG_FIXTURE})\n")
  endif()
  # ENV: "NAME=value" entries for the test's environment, e.g. the language of the texts a
  # test reads from the programs it starts.
  set(env_line "")
  if(ARG_ENV)
    set(env_line "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT \"${ARG_ENV}\")\n")
  endif()
  # COST: about how many seconds each test takes under a sanitizer. ctest starts the dearest
  # first, so a long test, or a chain of them that share a fixture, does not start last and
  # leave the other workers idle; a fresh build has no timings of its own to go by.
  set(cost_line "")
  if(ARG_COST)
    set(cost_line "  set_tests_properties(\${${name}_TESTS} PROPERTIES COST ${ARG_COST})\n")
  endif()
  file(WRITE ${label_script} "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\n"
    "${fixture_line}${env_line}${cost_line}endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
endfunction()
