#pragma once

#include <string>

namespace cv::platform {

// Brings forward a top-level window of the desktop whose title is exactly
// `title` (UTF-8): a minimised one is restored, a hidden one shown, then it is
// activated. Used by a second launcher process to hand over to the first.
// False when no window with that title exists or the desktop cannot be
// reached. Blocks briefly on the window system; GUI thread of the caller.
bool ActivateWindowByTitle(const std::string& title);

}  // namespace cv::platform
