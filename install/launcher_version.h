#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "cv_version.h"  // kLauncherVersion

namespace cv {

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

// The same reading applied to the file's text (only its first bytes matter).
PublishedLauncherVersion ParseLauncherVersionText(std::string_view text);

}  // namespace cv
