#pragma once

#include <optional>
#include <string>

namespace cv {

// Chooses the program to start in a game folder, by these rules in order:
//   1. with a slug that is a plain name: "client/<slug>_client.exe",
//      "client/<slug>.exe", "<slug>_client.exe", "<slug>.exe", tested as given
//      (the file system decides letter case);
//   2. a missing or unreadable folder gives nothing;
//   3. the only program directly inside the sub-folder "client", if exactly one;
//   4. the first, in byte order of the full path, of every program at any
//      depth (folders without permission are skipped, links to folders not
//      followed).
// A program is a regular file (after links) ending in ".exe" in any letter
// case; files whose stem is gamepad_config, unins000, unzip, bundle_audio or
// audio_vault (any case) are never chosen. Returns the full path.
// Keeps no state and reports no errors; any thread.
std::optional<std::string> FindGameExecutable(const std::string& gameFolder, const std::string& slug);

}  // namespace cv
