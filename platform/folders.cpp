// The parts of platform/folders.h that every platform shares; the rest is
// the platform's own.
#include "platform/folders.h"

#include <system_error>

namespace cv::platform {

std::filesystem::path TempFolder() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::temp_directory_path(ec);
  if (ec) {
    return {};
  }
  return p;
}

void RemoveQuietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace cv::platform
