// The settings parser on arbitrary text. Whatever it keeps must be what a
// file of plain key=value lines holding the same map gives back, and the
// numeric reader must agree with the C library wherever a 32-bit unsigned
// long and the platform's own one agree.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "storage/settings.h"

namespace {

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "settings: %s\n", what);
    std::abort();
  }
}

bool IsTrimBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void CheckUnsigned(const cv::Settings& settings, const std::string& key, const std::string& value) {
  const std::uint32_t got = settings.GetUnsigned(key, 12345);
  if (value.empty()) {
    Check(got == 12345, "an empty value gave a number");
    return;
  }
  // Where no minus sign is involved and the number fits in 32 bits, both
  // conversions read the same digits.
  if (value.find('-') != std::string::npos) return;
  errno = 0;
  char* end = nullptr;
  const unsigned long long want = std::strtoull(value.c_str(), &end, 10);
  const bool noDigits = end == value.c_str();
  if (errno == ERANGE || want > 0xFFFFFFFFull) {
    Check(got == 12345, "a number above 32 bits was not refused");
  } else if (noDigits) {
    Check(got == 12345, "a value without digits gave a number");
  } else {
    Check(got == want, "the number differs from the C library's reading");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const cv::Settings settings = cv::Settings::Parse(text);

  std::string canonical;
  for (const auto& [key, value] : settings.values()) {
    Check(!key.empty(), "an empty key was kept");
    Check(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos,
          "a line end was kept");
    Check(key.find('=') == std::string::npos, "a key holds '='");
    Check(key.front() != '#' && key.front() != ';', "a comment line was kept");
    Check(!IsTrimBlank(key.front()) && !IsTrimBlank(key.back()), "a key is not trimmed");
    Check(value.empty() || (!IsTrimBlank(value.front()) && !IsTrimBlank(value.back())),
          "a value is not trimmed");
    Check(settings.Get(key, "\x01missing") == value, "Get differs from the stored value");
    CheckUnsigned(settings, key, value);
    canonical += key + "=" + value + "\n";
  }
  Check(cv::Settings::Parse(canonical).values() == settings.values(), "the parsed map does not read back");

  // The derived settings never fail, whatever the file says.
  const std::uint16_t port = cv::ServerPort(settings);
  const std::uint32_t raw = settings.GetUnsigned("server_port", cv::kDefaultServerPort);
  Check(port == (raw > 0xFFFF ? cv::kDefaultServerPort : raw), "server port");
  Check(cv::ServerHost(settings) == settings.Get("server_host", cv::kStudioHost), "server host");
  const std::string url = cv::GamesUrl(settings);
  Check(settings.values().count("games_url") ? url == settings.Get("games_url", "")
                                             : url == "https://" + cv::ServerHost(settings) + "/games",
        "games url");
  return 0;
}
