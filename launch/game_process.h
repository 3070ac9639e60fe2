#pragma once

#include <functional>
#include <string>

namespace cv {

// Starts `program` as an independent process: its only argument is its own
// path, it runs in `workingFolder` with the launcher's environment and in a
// session of its own, so it outlives the launcher. A detached watcher thread
// waits for it to end and then calls `onEnded` exactly once, on that watcher
// thread (so it must touch no window).
//
// Returns false when the process could not be created (missing or not
// executable program, bad working folder); `onEnded` is then dropped without
// being called.
bool StartGameProcess(const std::string& program, const std::string& workingFolder, std::function<void()> onEnded);

}  // namespace cv
