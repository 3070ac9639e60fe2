// The launcher version file reader: any bytes give at most two tokens, neither
// holding white space; a byte-order mark is dropped only at the very start of
// the file; reading the same bytes from a file agrees.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "install/launcher_version.h"

namespace {

bool HasBlank(const std::string& s) { return s.find_first_of(" \t\r\n\v\f") != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const cv::PublishedLauncherVersion parsed = cv::ParseLauncherVersionText(text);
  if (HasBlank(parsed.version) || HasBlank(parsed.checksum)) abort();
  const bool marked = text.substr(0, 3) == "\xEF\xBB\xBF";
  if (parsed.version.empty() && !parsed.checksum.empty() && !marked) abort();
  if (!marked && parsed.version.substr(0, 3) == "\xEF\xBB\xBF" && text.find(parsed.version) == 0) abort();
  if (parsed.version.size() + parsed.checksum.size() > size) abort();

  if (size <= 4096) {
    static const std::string path = "/dev/shm/cv_version_fuzz_" + std::to_string(getpid()) + ".txt";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fwrite(data, 1, size, f);
      std::fclose(f);
      const cv::PublishedLauncherVersion read = cv::ReadLauncherVersionFile(path);
      std::remove(path.c_str());
      if (read.version != parsed.version || read.checksum != parsed.checksum) abort();
    }
  }
  return 0;
}
