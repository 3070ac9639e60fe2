#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace cv::platform {

// The bytes available to the current user on the volume holding `folder`;
// nothing when the query fails (for example when the folder is missing).
std::optional<std::uint64_t> AvailableDiskSpace(const std::string& folder);

}  // namespace cv::platform
