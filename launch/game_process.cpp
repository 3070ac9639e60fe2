#include "launch/game_process.h"

#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/windows_compat.h"

namespace cv {

GameStartNeed CheckGameStart(const std::string& program, const CompatSettings& compat) {
  if (!platform::NeedsCompatLayer(program)) return GameStartNeed::kNothing;
  if (compat.prefix.empty() || !platform::FindCompatRunner(compat.runner))
    return GameStartNeed::kNoCompatLayer;
  return platform::IsCompatPrefixReady(compat.prefix) ? GameStartNeed::kNothing : GameStartNeed::kFirstUse;
}

bool PrepareCompatLayer(const CompatSettings& compat, std::string* error) {
  std::optional<std::string> runner = platform::FindCompatRunner(compat.runner);
  if (!runner || compat.prefix.empty()) {
    if (error) *error = "no compatibility layer is installed";
    return false;
  }
  return platform::PrepareCompatPrefix(*runner, compat.prefix, compat.prefix + "-setup.log", error);
}

bool StartGameProcess(const std::string& program, const std::string& workingFolder,
                      std::function<void()> onEnded, const CompatSettings& compat) {
  std::optional<platform::ChildProcess> child;
  if (platform::NeedsCompatLayer(program)) {
    std::optional<std::string> runner = platform::FindCompatRunner(compat.runner);
    if (!runner || compat.prefix.empty()) return false;
    if (!platform::IsCompatPrefixReady(compat.prefix) && !PrepareCompatLayer(compat, nullptr)) return false;
    const std::filesystem::path folder = workingFolder.empty() ? platform::PathFromText(program).parent_path()
                                                               : platform::PathFromText(workingFolder);
    const std::string log = (folder / kCompatLogName).string();
    child = platform::StartThroughCompatLayer(*runner, compat.prefix, program, workingFolder, log, nullptr);
  } else {
    child = platform::ChildProcess::Start(program, workingFolder);
  }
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
