// The ownership of open files and views, the same on every system.
#include "platform/file_access.h"

#include <utility>

namespace cv::platform {

FileHandle::~FileHandle() { Release(); }

// The source is left at -1, so its destructor closes nothing and the file has one owner.
FileHandle::FileHandle(FileHandle&& other) noexcept : native_(std::exchange(other.native_, -1)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    // Closes the file held so far. Without the self check, a self-move would close the very file
    // being kept.
    Release();
    native_ = std::exchange(other.native_, -1);
  }
  return *this;
}

FileView::~FileView() { Release(); }

FileView::FileView(FileView&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

FileView& FileView::operator=(FileView&& other) noexcept {
  if (this != &other) {
    // Unmaps the old view first; pointers into it become invalid here.
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

}  // namespace cv::platform
