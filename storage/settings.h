#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace cv {

// The account server used when "launcher.cfg" names none.
inline constexpr char kStudioHost[] = "accounts.corvessavevururovaz.com";
inline constexpr std::uint32_t kDefaultServerPort = 30000;

// The key=value settings of "launcher.cfg". Read-only: the launcher never
// writes or re-reads the file.
class Settings {
 public:
  Settings() = default;

  // The process-wide settings. The first call loads the first candidate of
  // SettingsFileCandidates() that opens (the two are never merged); concurrent
  // first calls load once. Afterwards the object is immutable, so it can be
  // read from any thread without a lock. Lives until the process ends.
  static const Settings& Instance();

  // The settings held by `text`, read the way the file is read. Used by the
  // loader and by anyone who needs settings without the process-wide object.
  static Settings Parse(std::string_view text);

  // The settings of the first of `candidates` that opens for reading; empty
  // settings when none opens. Missing or unreadable files are silent; so are
  // names that lead to something other than a regular file, and files above
  // 1 MiB, which count as unreadable.
  static Settings LoadFirst(const std::vector<std::filesystem::path>& candidates);

  // The stored value when `key` is present (even when it is empty), else
  // `defaultValue`. Keys are compared exactly.
  std::string Get(const std::string& key, const std::string& defaultValue) const;

  // The stored value read as a C library unsigned-long conversion of a 32-bit
  // unsigned long would read it (leading digits count, anything after them is
  // ignored); `defaultValue` when the key is absent, the value is empty, no
  // digit is consumed, or the number does not fit in 32 bits.
  std::uint32_t GetUnsigned(const std::string& key, std::uint32_t defaultValue) const;

  const std::map<std::string, std::string>& values() const { return values_; }

 private:
  std::map<std::string, std::string> values_;
};

// Where the settings file is looked for, in order: "launcher.cfg" in the
// per-user data folder (left out when that folder is unknown), then in the
// folder of the running program.
std::vector<std::filesystem::path> SettingsFileCandidates();

// The account server's host: "server_host", else kStudioHost.
std::string ServerHost(const Settings& settings = Settings::Instance());

// The account server's port: "server_port" read with GetUnsigned and the
// default 30000; a value that is not a TCP port (above 65535) also gives 30000.
std::uint16_t ServerPort(const Settings& settings = Settings::Instance());

// The base web address of the launcher's own update files, without a trailing
// slash: "games_url" when present, else "https://" + ServerHost + "/games".
std::string GamesUrl(const Settings& settings);
std::string GamesUrl();

// The program that runs Windows games where they are not native: "wine" (a
// path, or a name looked up on PATH); empty, the system's, when absent.
std::string WineProgram(const Settings& settings = Settings::Instance());

}  // namespace cv
