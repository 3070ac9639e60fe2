#pragma once

// For the system forms of the file service only: makes and opens up its
// handles and views.

#include <cstddef>
#include <cstdint>

#include "platform/file_access.h"

namespace cv::platform {

class FileAccess {
 public:
  static FileHandle Make(std::intptr_t native) { return FileHandle(native); }
  static std::intptr_t Native(const FileHandle& file) { return file.native_; }
  static FileView View(void* data, std::size_t size) {
    FileView view;
    view.data_ = static_cast<unsigned char*>(data);
    view.size_ = size;
    return view;
  }
};

}  // namespace cv::platform
