/*
 * Asks statvfs for the space left on a folder's volume.
 */
#include "platform/disk_space.h"

#include <sys/statvfs.h>

namespace cv::platform {

std::optional<std::uint64_t> AvailableDiskSpace(const std::string& folder) {
  struct statvfs st {};
  if (statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  // Widened before multiplying so a 32-bit product cannot wrap; 1000 blocks of 4096 bytes give
  // 4096000.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace cv::platform
