#pragma once

#include <string>

namespace cv::platform {

// Brings forward a top-level window of the desktop whose title is exactly
// `title` (UTF-8): a minimised one is restored and activated. Used by a second
// launcher process to hand over to the first. False when no window with that
// title exists or the desktop cannot be reached. Blocks briefly on the window
// system.
//
// A hidden window cannot be shown from outside its program on every desktop
// (some toolkits hide it again at once), so for a hidden window this leaves a
// show request on it instead, which its own program collects with
// TakeShowRequest; the result is then true as well.
bool ActivateWindowByTitle(const std::string& title);

// Whether a show request has been left on one of this process's own windows
// titled `title`; the request is removed. Meant to be polled while the window
// is hidden. False when the desktop cannot be reached.
bool TakeShowRequest(const std::string& title);

}  // namespace cv::platform
