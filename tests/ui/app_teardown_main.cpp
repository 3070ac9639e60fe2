// A game that ends while the application object is being destroyed: game
// watcher threads run their end-of-game callables without pause while the
// toolkit tears the application down, and go on afterwards. The program must
// end normally; a post that reached the freed application would crash it or
// corrupt its heap.
//   app_teardown_check [ROUNDS]   (each round is one application, default 1)
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "app/launcher_app.h"
#include "ui/play_flow.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  wxLog::SetLogLevel(0);
  wxApp::SetInstance(new cv::LauncherApp());
  int toolkitArgc = 1;
  if (!wxEntryStart(toolkitArgc, argv)) {
    std::fprintf(stderr, "the toolkit could not start (no display?)\n");
    return 2;
  }
  (void)argc;

  std::atomic<bool> stop{false};
  std::atomic<long> ended{0};
  const std::function<void()> gameEnded = cv::MakeGameEndedCallback({}, "token");
  std::vector<std::thread> watchers;
  for (int i = 0; i < 4; ++i) {
    watchers.emplace_back([&] {
      while (!stop.load()) {
        gameEnded();
        ++ended;
        // Bounded, so that the posts queued before the teardown stay few.
        if (ended.load() % 64 == 0) std::this_thread::yield();
      }
    });
  }
  std::this_thread::sleep_for(100ms);
  const long before = ended.load();
  wxEntryCleanup();
  const long atTeardown = ended.load();
  std::this_thread::sleep_for(50ms);
  stop = true;
  for (std::thread& t : watchers) t.join();
  std::printf("games ended: %ld before the teardown, %ld during it, %ld after it\n", before,
              atTeardown - before, ended.load() - atTeardown);
  return 0;
}
