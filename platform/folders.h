#pragma once

#include <filesystem>

namespace cv::platform {

// The current user's local application data folder: $XDG_DATA_HOME when it is
// set to an absolute path, otherwise $HOME/.local/share. Empty when neither can
// be determined. Keeps no state; safe from any thread.
std::filesystem::path LocalAppData();

// The folder that holds the running program's file (resolved through
// /proc/self/exe on Linux). Empty when it cannot be determined.
std::filesystem::path ProgramFolder();

// The system's temporary folder as the standard library reports it ($TMPDIR,
// else /tmp on Linux). Empty when it cannot be determined; callers treat that
// as a failed operation.
std::filesystem::path TempFolder();

}  // namespace cv::platform
