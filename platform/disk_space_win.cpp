/*
 * Asks Windows for the bytes the calling user may still fill on a folder's volume.
 */
#include "platform/disk_space.h"

#include <windows.h>

#include "platform/wide_text_win.h"

namespace cv::platform {

std::optional<std::uint64_t> AvailableDiskSpace(const std::string& folder) {
  const std::wstring wide = WideFromNarrow(folder);
  // A path that converts to nothing or does not exist ends here, before the volume is queried.
  if (wide.empty() || ::GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(wide.c_str(), &available, nullptr, nullptr)) return std::nullopt;
  return static_cast<std::uint64_t>(available.QuadPart);
}

}  // namespace cv::platform
