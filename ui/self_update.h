#pragma once

#include <string>

#include "install/launcher_version.h"

namespace cv {

class MainFrame;

// The launcher update check against the files published under `baseUrl`
// (no trailing slash). MainFrame::CheckForLauncherUpdate runs it with
// GamesUrl(). GUI thread only; may close `frame` when the installer starts.
void CheckForLauncherUpdateAt(MainFrame& frame, const std::string& baseUrl, bool interactive);

}  // namespace cv
