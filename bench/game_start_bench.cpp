// From the start of a game (what Play does once its build check has
// answered) to the game's hello on the local service: the Windows demo game
// through Wine, with the player's prefix already made and on first use (the
// prefix made then), against the Linux demo game started directly.
// usage: game_start_bench [runs]   (default 10; first use runs a third as often)
//
// A stand-in for the local service on a free port timestamps the hellos; the
// games play for no time and end by themselves before the next run starts.
// Wine is timed cold (its server for the prefix ended first, as for a
// session's first game) and warm (the server still running from the last
// game).

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "launch/game_process.h"
#include "platform/windows_compat.h"
#include "support/game_peer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One start: the time to the hello, or a negative number when none came.
double StartToHello(cvtest::GamePeer& peer, const fs::path& program, const cv::CompatSettings& compat,
                    bool firstUse) {
  const int before = peer.hellos();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  const Clock::time_point start = Clock::now();
  if (firstUse && cv::CheckGameStart(program.string(), compat) == cv::GameStartNeed::kFirstUse &&
      !cv::PrepareCompatLayer(compat, nullptr))
    return -1;
  if (!cv::StartGameProcess(
          program.string(), program.parent_path().string(), [ended] { *ended = true; }, compat))
    return -1;
  while (peer.hellos() == before && !*ended) std::this_thread::sleep_for(std::chrono::microseconds(200));
  while (!*ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::vector<Clock::time_point> times = peer.helloTimes();
  if (static_cast<int>(times.size()) == before) return -1;
  return std::chrono::duration<double>(times.back() - start).count();
}

fs::path Place(const fs::path& folder, const std::string& from) {
  fs::path program = folder / "client" / "bench-game_client.exe";
  fs::create_directories(program.parent_path());
  fs::copy_file(from, program, fs::copy_options::overwrite_existing);
  return program;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = static_cast<int>(cvbench::SizeArgument(argc, argv, 10));
  const std::string windowsProgram = CV_DEMO_WINDOWS_PROGRAM;
  if (windowsProgram.empty() || !cv::platform::FindCompatRunner("")) {
    std::printf("skipped: %s\n",
                windowsProgram.empty() ? "the demo game was not cross-built for Windows" : "no wine on PATH");
    return 0;
  }
  cvbench::ScratchDir scratch("game-start");
  if (!scratch.ok()) return 1;
  cvtest::GamePeer peer;
  setenv("DEMO_GAME_PORT", std::to_string(peer.port()).c_str(), 1);
  setenv("DEMO_GAME_SECONDS", "0", 1);
  unsetenv("DEMO_GAME_STAY");

  const fs::path linuxGame = Place(scratch.path() / "linux", CV_DEMO_LINUX_PROGRAM);
  const fs::path windowsGame = Place(scratch.path() / "windows", windowsProgram);
  const cv::CompatSettings ready{"", (scratch.path() / "prefix").string()};
  if (!cv::PrepareCompatLayer(ready, nullptr)) {
    std::printf("the Wine prefix could not be made\n");
    return 1;
  }

  // The games' own output would drown the figures.
  std::fflush(stdout);
  const int savedOut = dup(1);
  const int devNull = open("/dev/null", O_WRONLY);
  dup2(devNull, 1);
  close(devNull);

  const std::string endServer = "WINEPREFIX='" + ready.prefix + "' wineserver -k >/dev/null 2>&1";
  std::vector<double> native, cold, warm, firstUse;
  for (int i = 0; i < runs; ++i) {
    native.push_back(StartToHello(peer, linuxGame, {}, false));
    cvbench::Shell(endServer + "; WINEPREFIX='" + ready.prefix + "' wineserver -w >/dev/null 2>&1");
    cold.push_back(StartToHello(peer, windowsGame, ready, false));
    warm.push_back(StartToHello(peer, windowsGame, ready, false));
  }
  const int firstUseRuns = std::max(1, runs / 3);
  for (int i = 0; i < firstUseRuns; ++i) {
    const cv::CompatSettings fresh{"", (scratch.path() / ("fresh-" + std::to_string(i))).string()};
    firstUse.push_back(StartToHello(peer, windowsGame, fresh, true));
    std::error_code ec;
    fs::remove_all(fresh.prefix, ec);
  }
  cvbench::Shell(endServer);
  dup2(savedOut, 1);
  close(savedOut);
  for (const auto* v : {&native, &cold, &warm, &firstUse}) {
    if (std::any_of(v->begin(), v->end(), [](double t) { return t < 0; })) {
      std::printf("a start did not reach its hello\n");
      return 1;
    }
  }
  const double base = Median(native);
  std::printf("Linux demo game, start to hello:                 %8.1f ms (median of %d)  baseline\n",
              base * 1e3, runs);
  std::printf("Windows demo game under Wine, prefix made, cold: %8.1f ms (median of %d)  ratio %.1f\n",
              Median(cold) * 1e3, runs, Median(cold) / base);
  std::printf("Windows demo game under Wine, prefix made, warm: %8.1f ms (median of %d)  ratio %.1f\n",
              Median(warm) * 1e3, runs, Median(warm) / base);
  std::printf("Windows demo game under Wine, first use:         %8.1f ms (median of %d)  ratio %.1f\n",
              Median(firstUse) * 1e3, firstUseRuns, Median(firstUse) / base);
  return 0;
}
