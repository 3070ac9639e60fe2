/*
 * Turns a read's status into a message and holds the size-capped loop that fills in a read's
 * result. The loop pulls bytes through a function its caller supplies.
 */
#include "platform/small_files.h"

#include <algorithm>

#include "platform/small_file_read.h"

namespace cv::platform {

std::string DescribeSmallFileStatus(const SmallFileRead& read, std::size_t maxBytes) {
  switch (read.status) {
    case SmallFileStatus::kRead:
      return {};
    case SmallFileStatus::kMissing:
      return "does not exist";
    case SmallFileStatus::kLink:
      return "is a link";
    case SmallFileStatus::kFolder:
      return "is a folder";
    case SmallFileStatus::kNotRegularFile:
      return "is not a regular file";
    case SmallFileStatus::kTooLarge:
      return "is larger than " + std::to_string(maxBytes) + " bytes";
    case SmallFileStatus::kUnreadable:
      break;
  }
  return "could not be read" + (read.error.empty() ? std::string() : " (" + read.error + ")");
}

void ReadWithinLimit(
    std::uint64_t size, std::size_t maxBytes,
    const std::function<long long(char* into, std::size_t count, std::string* error)>& readSome,
    SmallFileRead& result) {
  // The extra byte lets a file of unchanged size reach its end without growing the buffer: 10
  // bytes land in 11, then a read for 1 returns 0.
  std::string content(static_cast<std::size_t>(size) + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) {
      if (content.size() > maxBytes) {
        result.status = SmallFileStatus::kTooLarge;
        return;
      }
      // Growth stops at maxBytes + 1, enough to prove the file too large: with maxBytes 100, a
      // 61-byte buffer becomes 101, not 122.
      content.resize(std::min(maxBytes + 1, content.size() * 2));
    }
    const long long n = readSome(content.data() + used, content.size() - used, &result.error);
    // The status stays as the caller passed it, kUnreadable by default, beside the reason in
    // error.
    if (n < 0) return;
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > maxBytes) {
    result.status = SmallFileStatus::kTooLarge;
    return;
  }
  content.resize(used);
  result.status = SmallFileStatus::kRead;
  result.content = std::move(content);
}

}  // namespace cv::platform
