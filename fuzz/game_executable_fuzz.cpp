// FindGameExecutable over folder trees built from the input in a private
// temporary folder: folders, files and links (to files, to folders, broken),
// named from small tables so that program names, the auxiliary names and the
// "client" folder come up often. The choice is compared with an independent
// reading of the rules.
//
// Input: byte 0 picks the slug; then three bytes per entry: what it is and
// which folder already made holds it, the stem, the extension.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "launch/game_executable.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxEntries = 48;

const char* const kSlugs[] = {"demo",  "Demo",           "",    ".",    "..",    "a/b",
                              "unzip", "gamepad_config", "c:d", "x\\y", "client"};
const char* const kStems[] = {
    "demo",         "DEMO",        "demo_client",    "Demo_CLIENT", "client", "Client",  "unzip", "UNINS000",
    "Bundle_Audio", "audio_vault", "gamepad_config", "a",           "b",      ".hidden", "",      "z",
    "sub"};
const char* const kExts[] = {"", ".exe", ".EXE", ".Exe", ".exe.txt", ".ex", ".exe.", ".dll"};

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "game_executable: %s\n", what);
    std::abort();
  }
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A program by name: ends in ".exe" (any case) after a non-empty stem that
// does not start the name with its dot, and the stem is not auxiliary.
bool IsProgramName(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  if (Lower(name.substr(dot)) != ".exe") return false;
  const std::string stem = Lower(name.substr(0, dot));
  return stem != "gamepad_config" && stem != "unins000" && stem != "unzip" && stem != "bundle_audio" &&
         stem != "audio_vault";
}

bool IsRegular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows links
}

// Every program below `dir`, not entering linked folders.
void Collect(const fs::path& dir, std::vector<std::string>* out) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    std::error_code e2;
    const bool link = fs::is_symlink(fs::symlink_status(p, e2));
    if (!link && fs::is_directory(fs::symlink_status(p, e2))) Collect(p, out);
    if (IsProgramName(p.filename().string()) && IsRegular(p)) out->push_back(p.string());
  }
}

// The entry of `dir` named `name` when `accept` takes it; otherwise the first
// entry, in byte order, whose name equals `name` with A-Z read as a-z.
template <typename Accept>
std::optional<fs::path> Lookup(const fs::path& dir, const std::string& name, Accept accept) {
  if (accept(dir / name)) return dir / name;
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    if (Lower(n) == Lower(name) && accept(dir / n)) return dir / n;
  }
  return std::nullopt;
}

std::optional<std::string> Expected(const fs::path& folder, const std::string& slug) {
  auto isDir = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
  };
  auto isProgram = [](const fs::path& p) { return IsRegular(p) && IsProgramName(p.filename().string()); };
  const fs::path client = Lookup(folder, "client", isDir).value_or(folder / "client");
  const bool plainSlug =
      !slug.empty() && slug != "." && slug != ".." && slug.find_first_of("/\\:") == std::string::npos;
  if (plainSlug) {
    for (const auto& [dir, name] :
         {std::pair{client, slug + "_client.exe"}, std::pair{client, slug + ".exe"},
          std::pair{folder, slug + "_client.exe"}, std::pair{folder, slug + ".exe"}}) {
      if (auto found = Lookup(dir, name, isProgram)) return found->string();
    }
  }
  std::error_code ec;
  if (!fs::exists(folder, ec)) return std::nullopt;
  std::vector<std::string> direct;
  if (isDir(client)) {
    for (fs::directory_iterator it(client, ec), end; !ec && it != end; it.increment(ec)) {
      if (IsProgramName(it->path().filename().string()) && IsRegular(it->path()))
        direct.push_back(it->path().string());
    }
    if (direct.size() == 1) return direct.front();
  }
  std::vector<std::string> all;
  Collect(folder, &all);
  if (all.empty()) return std::nullopt;
  return *std::min_element(all.begin(), all.end());
}

// A fresh folder for one input, in memory where the system offers it so that
// the many small tree changes stay cheap. Made and removed by every run, so
// nothing is left behind however the fuzzer ends (short of a crash).
fs::path MakeScratch() {
  std::error_code ec;
  const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (base / "cv_exe_fuzz_XXXXXX").string();
  Check(mkdtemp(pattern.data()) != nullptr, "no temporary folder");
  return fs::path(pattern);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const fs::path scratch = MakeScratch();
  const fs::path folder = scratch / "game";
  std::error_code ec;
  // Bit 7 of the slug byte leaves the game folder missing altogether.
  const bool makeFolder = (data[0] & 0x80) == 0;
  const std::string slug = kSlugs[(data[0] & 0x7f) % (sizeof kSlugs / sizeof *kSlugs)];
  if (makeFolder) fs::create_directory(folder, ec);

  std::vector<fs::path> folders = {folder};
  std::vector<fs::path> files;
  for (size_t i = 1; i + 2 < size && makeFolder && (i - 1) / 3 < kMaxEntries; i += 3) {
    const int kind = data[i] % 5;
    const fs::path& parent = folders[(data[i] / 5) % folders.size()];
    const std::string name = std::string(kStems[data[i + 1] % (sizeof kStems / sizeof *kStems)]) +
                             kExts[data[i + 2] % (sizeof kExts / sizeof *kExts)];
    if (name.empty()) continue;
    const fs::path p = parent / name;
    if (fs::exists(fs::symlink_status(p, ec))) continue;
    switch (kind) {
      case 0:
        if (fs::create_directory(p, ec)) folders.push_back(p);
        break;
      case 1:
        std::ofstream(p).put('x');
        files.push_back(p);
        break;
      case 2:  // a link to a file made earlier (or to nothing yet)
        fs::create_symlink(files.empty() ? fs::path("missing.exe") : files[data[i + 1] % files.size()], p,
                           ec);
        break;
      case 3:  // a link to a folder, possibly an enclosing one
        fs::create_directory_symlink(folders[data[i + 2] % folders.size()], p, ec);
        break;
      default:  // a broken link
        fs::create_symlink("nowhere", p, ec);
        break;
    }
  }

  const std::optional<std::string> got = cv::FindGameExecutable(folder.string(), slug);
  const std::optional<std::string> want = Expected(folder, slug);
  if (got != want) {
    std::fprintf(stderr, "game_executable: slug '%s': got '%s', expected '%s'\n", slug.c_str(),
                 got ? got->c_str() : "(nothing)", want ? want->c_str() : "(nothing)");
    std::abort();
  }
  fs::remove_all(scratch, ec);
  return 0;
}
