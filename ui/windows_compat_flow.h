#pragma once

#include <wx/string.h>

#include <functional>
#include <string>

namespace cv {

class MainFrame;

// What the main window shows of the Wine step of a start (the step itself is
// PlaySession's). GUI thread only.

// The status line and the progress dialog's text while the player's Wine
// prefix is made.
inline constexpr char kPreparingCompatText[] = "Preparing Windows compatibility for the first start...";

// Keeps the window alive until `finished` holds: an application-modal
// progress dialog titled "Play" pulses meanwhile, so the window repaints and
// nothing else can be started. `finished` turns true on another thread.
void WaitWithPulsingDialog(MainFrame& frame, const std::function<bool()>& finished);

// A Windows program of the game called `name` and no Wine: says so and what
// to install; `runner` is launcher.cfg's Wine program ("" for the system's).
void ReportNoCompatLayer(MainFrame& frame, const wxString& name, const std::string& runner);

// Making the Wine prefix for the first start of `name` failed for `reason`.
void ReportCompatPrepareFailure(MainFrame& frame, const wxString& name, const std::string& reason);

}  // namespace cv
