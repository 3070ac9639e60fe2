#include "install/launcher_version.h"

#include <fstream>

namespace cv {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The file is a few bytes; anything beyond the first tokens is ignored, so a
// bounded read suffices and a huge file cannot exhaust memory.
constexpr std::size_t kVersionFileReadLimit = 4096;

}  // namespace

PublishedLauncherVersion ParseLauncherVersionText(std::string_view text) {
  std::string tokens[2];
  std::size_t pos = 0;
  for (std::string& token : tokens) {
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && !IsBlank(text[pos])) ++pos;
    token = std::string(text.substr(start, pos - start));
  }
  // Only a mark at the very start of the file counts; the first token then
  // begins at offset 0 and holds at least the mark's three bytes.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") tokens[0].erase(0, 3);
  PublishedLauncherVersion published;
  published.version = std::move(tokens[0]);
  published.checksum = std::move(tokens[1]);
  return published;
}

PublishedLauncherVersion ReadLauncherVersionFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::string text(kVersionFileReadLimit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return {};
  text.resize(static_cast<std::size_t>(in.gcount()));
  return ParseLauncherVersionText(text);
}

}  // namespace cv
