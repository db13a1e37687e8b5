// The window tests' main: one application object per test process, offscreen unless told
// otherwise, and private runtime and configuration directories so tests running side by side
// never meet in the instance lock or the port assignments.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Progr_1/zelmarind_application.h"

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  std::string runtime = (std::filesystem::temp_directory_path() / "zelmarind-rt-XXXXXX").string();
  if (::mkdtemp(runtime.data()) != nullptr)
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // A private configuration folder too: the user's own ports.ini must neither steer these
  // tests nor be written by the window's first start.
  std::string config = (std::filesystem::temp_directory_path() / "zelmarind-cfg-XXXXXX").string();
  if (::mkdtemp(config.data()) != nullptr)
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  zelmarind::ZelmarindApplication app(argc, argv);
  const int result = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(runtime, ignored);
  std::filesystem::remove_all(config, ignored);
  return result;
}
