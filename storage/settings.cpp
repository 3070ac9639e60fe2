#include "storage/settings.h"

#include <mutex>
#include <optional>

#include "platform/folders.h"
#include "platform/small_files.h"
#include "storage/user_files.h"

namespace cv {
namespace {

constexpr char kFileName[] = "launcher.cfg";
// A settings file is a few lines; anything larger is not one.
constexpr std::size_t kMaxFileBytes = 1024 * 1024;

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

// The C library's isspace in the "C" locale.
bool IsCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Reads `s` as strtoul does with base 10 for a 32-bit unsigned long: optional
// leading white space, an optional sign, then decimal digits up to the first
// other character. A minus sign negates modulo 2^32. Nothing when no digit is
// consumed or the digits exceed 4294967295.
std::optional<std::uint32_t> ParseUnsigned32(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && IsCSpace(s[i])) {
    ++i;
  }
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  std::uint64_t value = 0;
  bool anyDigit = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    anyDigit = true;
    value = value * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (value > 0xFFFFFFFFull) {
      return std::nullopt;
    }
  }
  if (!anyDigit) {
    return std::nullopt;
  }
  auto result = static_cast<std::uint32_t>(value);
  return negative ? static_cast<std::uint32_t>(0u - result) : result;
}

}  // namespace

Settings Settings::Parse(std::string_view text) {
  Settings settings;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string_view line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == '#' || line.front() == ';') {
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      continue;
    }
    std::string_view key = Trim(line.substr(0, eq));
    std::string_view value = Trim(line.substr(eq + 1));
    if (key.empty()) {
      continue;
    }
    settings.values_[std::string(key)] = std::string(value);
  }
  return settings;
}

Settings Settings::LoadFirst(const std::vector<std::filesystem::path>& candidates) {
  for (const auto& path : candidates) {
    if (path.empty()) {
      continue;
    }
    // The user writes this file and may keep it elsewhere behind a link; what
    // the name leads to must still be a regular file of sensible size. A
    // folder, a FIFO, a device or an oversized file counts as one that does
    // not open.
    platform::SmallFileRead read = platform::ReadSmallFile(path, kMaxFileBytes, platform::LinkRule::kFollow);
    if (read.status == platform::SmallFileStatus::kRead) {
      return Parse(read.content);
    }
  }
  return Settings();
}

const Settings& Settings::Instance() {
  // The one-time initialisation of a function-local static is thread-safe; the
  // object is never changed afterwards.
  static const Settings instance = LoadFirst(SettingsFileCandidates());
  return instance;
}

std::string Settings::Get(const std::string& key, const std::string& defaultValue) const {
  auto it = values_.find(key);
  return it != values_.end() ? it->second : defaultValue;
}

std::uint32_t Settings::GetUnsigned(const std::string& key, std::uint32_t defaultValue) const {
  auto it = values_.find(key);
  if (it == values_.end() || it->second.empty()) {
    return defaultValue;
  }
  return ParseUnsigned32(it->second).value_or(defaultValue);
}

std::vector<std::filesystem::path> SettingsFileCandidates() {
  std::vector<std::filesystem::path> candidates;
  const std::filesystem::path dataFolder = LauncherDataFolder();
  if (!dataFolder.empty()) {
    candidates.push_back(dataFolder / kFileName);
  }
  const std::filesystem::path programFolder = platform::ProgramFolder();
  if (!programFolder.empty()) {
    candidates.push_back(programFolder / kFileName);
  }
  return candidates;
}

std::string ServerHost(const Settings& settings) { return settings.Get("server_host", kStudioHost); }

std::uint16_t ServerPort(const Settings& settings) {
  const std::uint32_t port = settings.GetUnsigned("server_port", kDefaultServerPort);
  return static_cast<std::uint16_t>(port > 0xFFFF ? kDefaultServerPort : port);
}

std::string GamesUrl(const Settings& settings) {
  return settings.Get("games_url", "https://" + ServerHost(settings) + "/games");
}

std::string GamesUrl() { return GamesUrl(Settings::Instance()); }

std::string WineProgram(const Settings& settings) { return settings.Get("wine", ""); }

}  // namespace cv
