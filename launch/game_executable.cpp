#include "launch/game_executable.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/path_text.h"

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

// Whether two names are equal when A-Z count as a-z.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The last part of the path as narrow text (paths are wide on Windows).
std::string FileName(const fs::path& p) { return p.filename().string(); }

// Installers, configuration tools and unpackers that games ship beside the
// game itself; starting one of them instead of the game would be wrong.
bool IsAuxiliaryStem(std::string_view stem) {
  static const std::array<std::string_view, 5> kNames = {"gamepad_config", "unins000", "unzip",
                                                         "bundle_audio", "audio_vault"};
  for (std::string_view name : kNames)
    if (EqualsIgnoringCase(stem, name)) return true;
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
  return EqualsIgnoringCase(ext, ".exe") && !IsAuxiliaryStem(stem);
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

// Looks names up in one folder the way the games' own file system does,
// ignoring letter case: the name as given first (one status call, as cheap
// as a plain look-up), then every other entry whose name differs from it only
// in case, in byte order of the names. The folder is listed at most once.
class CaseBlindFolder {
 public:
  explicit CaseBlindFolder(fs::path folder) : folder_(std::move(folder)) {}

  template <typename Accept>
  std::optional<fs::path> Find(const std::string& name, Accept accept) {
    fs::path exact = folder_ / platform::PathFromText(name);
    if (accept(exact)) return exact;
    if (!listed_) List();
    for (const std::string& entry : names_) {
      if (entry != name && EqualsIgnoringCase(entry, name)) {
        fs::path other = folder_ / platform::PathFromText(entry);
        if (accept(other)) return other;
      }
    }
    return std::nullopt;
  }

 private:
  void List() {
    listed_ = true;
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec))
      names_.emplace_back(FileName(it->path()));
    std::sort(names_.begin(), names_.end());
  }

  fs::path folder_;
  bool listed_ = false;
  std::vector<std::string> names_;
};

bool IsFolder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool IsCandidateProgram(const fs::path& p) { return IsRegularFile(p) && !IsAuxiliaryProgram(p); }

}  // namespace

std::optional<std::string> FindGameExecutable(const std::string& gameFolder, const std::string& slug) {
  const fs::path folder = platform::PathFromText(gameFolder);
  CaseBlindFolder top(folder);
  // "client" in any letter case; the name as given when none exists, so that
  // the look-ups below simply find nothing.
  const fs::path client = top.Find("client", IsFolder).value_or(folder / "client");

  // A slug holding separators or ".." would make these names point outside
  // the game folder, so only plain names are tried.
  if (IsPlainName(slug)) {
    CaseBlindFolder inClient(client);
    const std::pair<CaseBlindFolder*, std::string> candidates[] = {
        {&inClient, slug + "_client.exe"},
        {&inClient, slug + ".exe"},
        {&top, slug + "_client.exe"},
        {&top, slug + ".exe"},
    };
    for (const auto& [where, name] : candidates) {
      if (std::optional<fs::path> found = where->Find(name, IsCandidateProgram)) return found->string();
    }
  }

  std::error_code ec;
  if (!fs::exists(folder, ec) || ec) return std::nullopt;

  if (IsFolder(client)) {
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
