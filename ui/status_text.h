#pragma once

#include <string>

namespace cv {

// The first line of a detail text for a status line: everything before the
// first "\n" (the whole text when it has none).
inline std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace cv
