// FindGameExecutable walking a folder of many files against
// `find DIR -iname '*.exe'`.
// usage: find_executable_bench [files]   (default 100000)

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "bench/bench_util.h"
#include "launch/game_executable.h"

int main(int argc, char** argv) {
  long long files = cvbench::SizeArgument(argc, argv, 100000);
  cvbench::ScratchDir dir("find");
  if (!dir.ok()) return 1;
  auto game = dir.path() / "game";
  // 100 files to a folder, folders two levels deep, one program in every
  // hundred folders; no "client" folder, so the whole tree is walked.
  long long made = 0;
  for (int a = 0; made < files; ++a) {
    for (int b = 0; b < 10 && made < files; ++b) {
      auto folder = game / ("pack" + std::to_string(a)) / ("part" + std::to_string(b));
      std::filesystem::create_directories(folder);
      for (int f = 0; f < 100 && made < files; ++f, ++made) {
        bool program = (made % 10000) == 5000;
        std::ofstream(folder /
                      ((program ? "tool" : "asset") + std::to_string(f) + (program ? ".EXE" : ".dat")));
      }
    }
  }
  std::string cmd = "find '" + game.string() + "' -iname '*.exe' > /dev/null";
  std::optional<std::string> found = cv::FindGameExecutable(game.string(), "");
  cvbench::Shell(cmd);
  double ours = 1e9, theirs = 1e9;
  for (int round = 0; round < 5; ++round) {
    ours = std::min(ours, cvbench::Seconds([&] { found = cv::FindGameExecutable(game.string(), ""); }));
    theirs = std::min(theirs, cvbench::Seconds([&] { cvbench::Shell(cmd); }));
  }
  std::printf("find: %lld files, FindGameExecutable %.3f s (found %s), find -iname %.3f s\n", made, ours,
              found ? found->c_str() : "nothing", theirs);
  std::printf("find time ratio (FindGameExecutable / find, goal <= 1.5): %.2f\n", ours / theirs);
  return found ? 0 : 1;
}
