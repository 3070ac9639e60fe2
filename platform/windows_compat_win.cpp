// On Windows, Windows programs are native: no compatibility layer exists and
// none is ever asked for.

#include "platform/windows_compat.h"

namespace cv::platform {

bool NeedsCompatLayer(const std::string&) { return false; }

std::optional<std::string> FindCompatRunner(const std::string&) { return std::nullopt; }

bool IsCompatPrefixReady(const std::string&) { return true; }

bool PrepareCompatPrefix(const std::string&, const std::string&, const std::string&, std::string* error) {
  if (error) *error = "no compatibility layer is used on Windows";
  return false;
}

std::optional<ChildProcess> StartThroughCompatLayer(const std::string&, const std::string&,
                                                    const std::string&, const std::string&,
                                                    const std::string&, std::string* error) {
  if (error) *error = "no compatibility layer is used on Windows";
  return std::nullopt;
}

}  // namespace cv::platform
