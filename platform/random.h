#pragma once

#include <cstddef>

namespace cv::platform {

// Fills `size` bytes at `out` from the operating system's cryptographically
// secure generator. Blocks only until the generator is seeded (early boot);
// returns false, with the buffer's content unspecified, if it cannot be read.
// Safe from any thread.
bool RandomBytes(void* out, std::size_t size);

}  // namespace cv::platform
