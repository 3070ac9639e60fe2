/*
 * Compacts the process's default heap; other heaps are left alone.
 */
#include "platform/memory.h"

#include <windows.h>

namespace cv::platform {

void ReleaseFreedMemory() { ::HeapCompact(::GetProcessHeap(), 0); }

}  // namespace cv::platform
