/*
 * Has glibc return free heap memory, keeping no extra padding on top.
 */
#include "platform/memory.h"

#include <malloc.h>

namespace cv::platform {

void ReleaseFreedMemory() { ::malloc_trim(0); }

}  // namespace cv::platform
