#include "launch/game_executable.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

namespace cv {
namespace {

namespace fs = std::filesystem;

// The stem (name without its last extension) and the extension of a file
// name; a name that only begins with a dot has no extension.
void SplitName(std::string_view name, std::string_view* stem, std::string_view* ext) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) {
    *stem = name;
    *ext = {};
  } else {
    *stem = name.substr(0, dot);
    *ext = name.substr(dot);
  }
}

bool EqualsLower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The last part of the path as narrow text (paths are wide on Windows).
std::string FileName(const fs::path& p) { return p.filename().string(); }

// Installers, configuration tools and unpackers that games ship beside the
// game itself; starting one of them instead of the game would be wrong.
bool IsAuxiliaryStem(std::string_view stem) {
  static const std::array<std::string_view, 5> kNames = {"gamepad_config", "unins000", "unzip", "bundle_audio",
                                                         "audio_vault"};
  for (std::string_view name : kNames)
    if (EqualsLower(stem, name)) return true;
  return false;
}

bool IsAuxiliaryProgram(const fs::path& file) {
  const std::string name = FileName(file);
  std::string_view stem, ext;
  SplitName(name, &stem, &ext);
  return IsAuxiliaryStem(stem);
}

// The name test alone, cheap enough to run on every entry of a walk before any
// status is read.
bool HasProgramName(const fs::path& file) {
  const std::string name = FileName(file);
  std::string_view stem, ext;
  SplitName(name, &stem, &ext);
  return EqualsLower(ext, ".exe") && !IsAuxiliaryStem(stem);
}

bool IsRegularFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool IsRegularFile(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_regular_file(ec);
}

bool IsPlainName(const std::string& slug) {
  return !slug.empty() && slug != "." && slug != ".." && slug.find_first_of("/\\:") == std::string::npos;
}

}  // namespace

std::optional<std::string> FindGameExecutable(const std::string& gameFolder, const std::string& slug) {
  const fs::path folder(gameFolder);

  // A slug holding separators or ".." would make these names point outside
  // the game folder, so only plain names are tried.
  if (IsPlainName(slug)) {
    const fs::path candidates[] = {
        folder / "client" / (slug + "_client.exe"),
        folder / "client" / (slug + ".exe"),
        folder / (slug + "_client.exe"),
        folder / (slug + ".exe"),
    };
    for (const fs::path& c : candidates)
      if (IsRegularFile(c) && !IsAuxiliaryProgram(c)) return c.string();
  }

  std::error_code ec;
  if (!fs::exists(folder, ec) || ec) return std::nullopt;

  const fs::path client = folder / "client";
  if (fs::is_directory(client, ec)) {
    std::vector<fs::path> found;
    for (fs::directory_iterator it(client, ec), end; !ec && it != end; it.increment(ec)) {
      if (HasProgramName(it->path()) && IsRegularFile(*it)) {
        found.push_back(it->path());
        if (found.size() > 1) break;
      }
    }
    if (found.size() == 1) return found.front().string();
  }

  // A failure to advance part-way ends the walk with what was collected so
  // far; only folders without permission are skipped and the walk goes on.
  std::vector<std::string> found;
  ec.clear();
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (HasProgramName(it->path()) && IsRegularFile(*it)) found.push_back(it->path().string());
  }
  if (found.empty()) return std::nullopt;
  return *std::min_element(found.begin(), found.end());
}

}  // namespace cv
