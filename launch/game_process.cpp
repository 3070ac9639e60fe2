#include "launch/game_process.h"

#include <system_error>
#include <thread>
#include <utility>

#include "platform/process.h"

namespace cv {

bool StartGameProcess(const std::string& program, const std::string& workingFolder, std::function<void()> onEnded) {
  auto child = platform::ChildProcess::Start(program, workingFolder);
  if (!child) return false;
  try {
    // The watcher owns the process and the callable; nothing joins it, and a
    // watcher still waiting when the launcher exits ends with it while the
    // game keeps running.
    std::thread([child = std::move(*child), onEnded = std::move(onEnded)]() mutable {
      child.Wait();
      if (onEnded) onEnded();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to watch with: the game runs unwatched and the callable is
    // never called. The process was created, which is what the result says.
  }
  return true;
}

}  // namespace cv
