#pragma once

namespace cv::platform {

// Hands memory that the process has freed back to the operating system, as
// far as the allocator allows; meant for after a large short-lived buffer
// (the allocator may otherwise keep it for reuse, resident, for good).
// Safe from any thread; takes the allocator's locks for a moment.
void ReleaseFreedMemory();

}  // namespace cv::platform
