#pragma once

#include <wx/string.h>

#include <string>

namespace cv {

// Text to and from the account server and games is UTF-8; windows show it
// through this conversion, never through the locale's narrow encoding.
inline wxString Utf8(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }
inline std::string ToUtf8(const wxString& text) { return std::string(text.utf8_str()); }

}  // namespace cv
