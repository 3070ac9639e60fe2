#pragma once

#include <filesystem>
#include <string>

namespace cv {

class MainFrame;

// The launcher's own version, compared byte for byte with the published one.
inline constexpr char kLauncherVersion[] = "0.41";

// What the launcher version file publishes: the version, then optionally the
// installer's SHA-256 (lowercase hex). Both empty when the file cannot be read.
struct PublishedLauncherVersion {
  std::string version;
  std::string checksum;
};

// Reads the first two white-space separated tokens of the file; a UTF-8
// byte-order mark at the very start is dropped from the first token when that
// token has at least three bytes. Anything after the second token is ignored.
PublishedLauncherVersion ReadLauncherVersionFile(const std::filesystem::path& file);

// The launcher update check against the files published under `baseUrl`
// (no trailing slash). MainFrame::CheckForLauncherUpdate runs it with
// GamesUrl(). GUI thread only; may close `frame` when the installer starts.
void CheckForLauncherUpdateAt(MainFrame& frame, const std::string& baseUrl, bool interactive);

}  // namespace cv
