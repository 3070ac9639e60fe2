/*
 * Fills a buffer by calling getrandom until every requested byte has arrived.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace cv::platform {

bool RandomBytes(void* out, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(out);
  while (size > 0) {
    ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    // getrandom may return fewer bytes than asked, so the next call continues after them.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace cv::platform
