#pragma once

#include <optional>
#include <string>

#include "platform/process.h"

namespace cv::platform {

// Running programs built for Windows on a system that is not Windows, through
// a compatibility layer (Wine on Linux). On Windows every Windows program is
// native: NeedsCompatLayer is always false there and nothing else is used.
//
// The layer keeps its state (registry, system folders) in a prefix folder,
// one per player, made on first use. Making it takes seconds.

// Whether `program` is a Windows program that this system can only start
// through the layer: on Linux, a file beginning with the "MZ" header whose
// PE-header offset points at the "PE\0\0" signature. Reads a few bytes.
bool NeedsCompatLayer(const std::string& program);

// The layer's program: `configured` when it is not empty (a path, or a name
// looked up on PATH), else the system's ("wine" on PATH). Nothing when that
// is not an executable file.
std::optional<std::string> FindCompatRunner(const std::string& configured);

// Whether the prefix folder has been made (by PrepareCompatPrefix).
bool IsCompatPrefixReady(const std::string& prefix);

// Makes the prefix folder (and its parents) and sets it up with `runner`,
// waiting for that to finish (bounded). The layer's output goes to
// `logFile`. On failure `error` says why, and the prefix counts as not made.
// Blocks the calling thread for seconds; several callers must not prepare the
// same prefix at once.
bool PrepareCompatPrefix(const std::string& runner, const std::string& prefix, const std::string& logFile,
                         std::string* error);

// Starts `program` through the layer in `prefix`, in `workingFolder`, with
// the launcher's environment plus the layer's quiet, non-interactive
// settings; the layer's and the program's output go to `logFile` (truncated).
// The returned process is the program itself: it ends when the program ends.
std::optional<ChildProcess> StartThroughCompatLayer(const std::string& runner, const std::string& prefix,
                                                    const std::string& program,
                                                    const std::string& workingFolder,
                                                    const std::string& logFile, std::string* error);

}  // namespace cv::platform
