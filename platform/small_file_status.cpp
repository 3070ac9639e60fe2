#include "platform/small_files.h"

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

}  // namespace cv::platform
