#pragma once

#include <optional>
#include <string>

namespace cv {

// Chooses the program to start in a game folder, by these rules in order:
//   1. with a slug that is a plain name: "client/<slug>_client.exe",
//      "client/<slug>.exe", "<slug>_client.exe", "<slug>.exe";
//   2. a missing or unreadable folder gives nothing;
//   3. the only program directly inside the sub-folder "client", if exactly one;
//   4. the first, in byte order of the full path, of every program at any
//      depth (folders without permission are skipped, links to folders not
//      followed).
// A program is a regular file (after links) ending in ".exe" in any letter
// case; files whose stem is gamepad_config, unins000, unzip, bundle_audio or
// audio_vault (any case) are never chosen. Returns the full path.
//
// Names of rules 1 and 3 ignore letter case (A-Z against a-z), as the file
// systems the builds are made for do, whatever the file system here does: the
// name as given when it exists, else the first in byte order of the names
// that differ from it only in case. The answer holds the names found on disk.
// Keeps no state and reports no errors; any thread.
std::optional<std::string> FindGameExecutable(const std::string& gameFolder, const std::string& slug);

}  // namespace cv
