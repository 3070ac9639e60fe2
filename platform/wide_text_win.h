#pragma once

#include <string>
#include <string_view>

// Conversions between the Windows API's wide text and this program's narrow
// texts, which are UTF-8 throughout, paths included: as on Linux, and as
// std::filesystem::path::string() gives them with this runtime (a code page
// could not hold every name a user's folders may have). Each gives the empty
// text when the input does not convert without loss.
namespace cv::platform {

std::wstring WideFromNarrow(std::string_view text);
std::string NarrowFromWide(std::wstring_view text);
std::wstring WideFromUtf8(std::string_view text);
std::string Utf8FromWide(std::wstring_view text);

// One argument of a command line as the C runtime's parser reads it back:
// bare when it holds no blank or quote, otherwise quoted, with backslashes
// doubled only where they precede a quote.
std::wstring QuoteArgument(const std::wstring& arg);

// The system's text for a Win32 error code, in UTF-8, without the final line
// end.
std::string SystemErrorText(unsigned long code);

}  // namespace cv::platform
