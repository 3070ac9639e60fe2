// Makes the Wine prefix that the tests of one test run share, the way the
// launcher makes a player's prefix on first use:
//   wine_prefix_fixture FOLDER
// The folder is made afresh. Without Wine it removes the folder and succeeds,
// and the tests that need Wine skip.

#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "launch/game_process.h"
#include "platform/windows_compat.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: wine_prefix_fixture FOLDER\n";
    return 64;
  }
  const std::string prefix = std::filesystem::absolute(argv[1]).string();
  std::error_code ec;
  std::filesystem::remove_all(prefix, ec);
  if (!cv::platform::FindCompatRunner("")) {
    std::cout
        << "no wine on PATH: the tests that run Windows programs skip (scripts/bootstrap.sh installs it)\n";
    return 0;
  }
  std::string error;
  if (!cv::PrepareCompatLayer(cv::CompatSettings{"", prefix}, &error)) {
    std::cerr << "making the Wine prefix failed: " << error << "\n";
    return 1;
  }
  std::cout << "Wine prefix ready: " << prefix << "\n";
  return 0;
}
