#pragma once

#include <wx/string.h>

#include <string>

#include "launch/game_process.h"

namespace cv {

class MainFrame;

// The player's settings for Windows games where they are not native: the
// program named by launcher.cfg's "wine" (else the system's) and the prefix
// "wine-prefix" in the per-user data folder.
CompatSettings PlayerCompatSettings();

// What the play flow does before starting `program` of the game called
// `name`: nothing for a native program; for a Windows program without Wine it
// says so and what to install, and returns false; on first use it prepares
// the prefix while the status line says so and a pulsing progress dialog
// keeps the window alive, and returns false (having said why) when that
// fails. GUI thread.
bool ReadyToStart(MainFrame& frame, const wxString& name, const std::string& program, const CompatSettings& compat);

}  // namespace cv
