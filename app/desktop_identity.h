#pragma once

namespace cv {

// Names the running launcher to the desktop before its first window or
// notification: on Windows the explicit application user model id and the
// toast registration through the Start-menu shortcut; on a freedesktop
// desktop the installed .desktop entry already names it, so nothing is done.
// Results are not checked: without them notifications still show, only
// grouped less well. Call on the GUI thread, once.
void RegisterDesktopIdentity();

}  // namespace cv
