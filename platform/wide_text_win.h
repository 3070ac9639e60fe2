#pragma once

#include <string>
#include <string_view>

// Conversions between the Windows API's wide text and this program's narrow
// texts: paths are in the process's narrow code page, everything else (window
// titles, messages) is UTF-8. Each gives the empty text when the input does
// not convert without loss.
namespace cv::platform {

std::wstring WideFromNarrow(std::string_view text);
std::string NarrowFromWide(std::wstring_view text);
std::wstring WideFromUtf8(std::string_view text);
std::string Utf8FromWide(std::wstring_view text);

// The system's text for a Win32 error code, in UTF-8, without the final line
// end.
std::string SystemErrorText(unsigned long code);

}  // namespace cv::platform
