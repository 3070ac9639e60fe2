/*
 * Fills a buffer from the system-preferred BCrypt generator, one bounded chunk after another.
 */
#include "platform/random.h"

#include <windows.h>

#include <bcrypt.h>

#include <cstdint>

namespace cv::platform {

bool RandomBytes(void* out, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(out);
  while (size > 0) {
    // BCryptGenRandom takes its length as a ULONG, so a larger size_t is split rather than
    // truncated.
    const ULONG chunk = size > 0x10000000 ? 0x10000000 : static_cast<ULONG>(size);
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    p += chunk;
    size -= chunk;
  }
  return true;
}

}  // namespace cv::platform
