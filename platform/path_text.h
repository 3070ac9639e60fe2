#pragma once

#include <filesystem>
#include <string>

namespace cv::platform {

// The path named by `text`, a path text of this program (UTF-8 on every
// system, as std::filesystem::path::string() gives it back). Constructing a
// path from a plain std::string is not the same on Windows: the runtime
// there reads it byte by byte, so a name that is not ASCII would come out as
// another name.
inline std::filesystem::path PathFromText(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace cv::platform
