#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/small_files.h"

namespace cv::platform {

// Reads an opened file that was `size` bytes when checked into `result`,
// reading at most one byte past `maxBytes` since the file may grow meanwhile.
// `readSome` fills up to `count` bytes at `into` and returns how many, 0 at
// the end of the file, or a negative number after putting the system's reason
// into `*error`. Shared by the operating systems' forms of ReadSmallFile.
void ReadWithinLimit(
    std::uint64_t size, std::size_t maxBytes,
    const std::function<long long(char* into, std::size_t count, std::string* error)>& readSome,
    SmallFileRead& result);

}  // namespace cv::platform
