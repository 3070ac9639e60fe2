#pragma once

#include <functional>
#include <string>

namespace cv {

// How a game program built for Windows is started where Windows programs are
// not native (Linux: through Wine). Unused on Windows.
struct CompatSettings {
  // The layer's program: launcher.cfg's "wine" (a path or a name on PATH);
  // empty for the system's.
  std::string runner;
  // The player's prefix folder, made on first use; empty when the per-user
  // data folder is unknown (Windows programs then cannot start).
  std::string prefix;
};

// What starting `program` needs first.
enum class GameStartNeed {
  kNothing,        // a native program, or the layer is ready
  kFirstUse,       // the layer's prefix must be made first (seconds)
  kNoCompatLayer,  // a Windows program, and no layer is installed
};

// Reads the program's header and looks for the layer; quick, any thread.
GameStartNeed CheckGameStart(const std::string& program, const CompatSettings& compat);

// Makes the player's prefix (kFirstUse). Blocks for seconds; call it off the
// GUI thread. `error` says why it failed. Its log is the prefix's path +
// "-setup.log".
bool PrepareCompatLayer(const CompatSettings& compat, std::string* error);

// Wine's output of a game goes to this file in the program's folder.
inline constexpr char kCompatLogName[] = "wine.log";

// Starts `program` as an independent process: its only argument is its own
// path, it runs in `workingFolder` with the launcher's environment and in a
// session of its own, so it outlives the launcher. A detached watcher thread
// waits for it to end and then calls `onEnded` exactly once, on that watcher
// thread (so it must touch no window).
//
// A Windows program where that is not native is started through the
// compatibility layer of `compat` (its prefix made first if it is not yet,
// which blocks), with the layer's output in kCompatLogName in `workingFolder`;
// the watched process is the program itself.
//
// Returns false when the process could not be created (missing or not
// executable program, bad working folder, no compatibility layer); `onEnded`
// is then dropped without being called.
bool StartGameProcess(const std::string& program, const std::string& workingFolder,
                      std::function<void()> onEnded, const CompatSettings& compat = {});

}  // namespace cv
