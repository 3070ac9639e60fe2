// The entry-name check of the archive extractor on arbitrary names. An
// accepted name must land inside the game folder; a plain relative name
// whose ".." steps never climb above the folder must be accepted.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "install/zip_extract.h"

namespace {

namespace fs = std::filesystem;

void Check(bool condition, const char* what, const std::string& name) {
  if (!condition) {
    std::fprintf(stderr, "zip_entry_name: %s (name of %zu bytes)\n", what, name.size());
    std::abort();
  }
}

// Walks the '/'-separated parts of a relative name; false as soon as the
// ".." steps so far outnumber the named parts.
bool NeverClimbsAbove(const std::string& name) {
  long depth = 0;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

bool IsDriveForm(const std::string& name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  // The first byte picks the game folder: written plainly, or with a final
  // separator, as a caller might hand it over.
  if (size == 0) return 0;
  static const fs::path kRoots[] = {"/home/player/games/demo", "/home/player/games/demo/", "/g"};
  const fs::path& root = kRoots[data[0] % 3];
  const fs::path plainRoot = fs::path(root).lexically_normal().string().back() == '/'
                                 ? fs::path(root.string().substr(0, root.string().size() - 1))
                                 : root;
  const std::string name(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::optional<fs::path> target = cv::ZipEntryTarget(root, name);
  if (target) {
    Check(*target == target->lexically_normal(), "the target is not lexically normal", name);
    const fs::path rel = target->lexically_relative(plainRoot);
    Check(!rel.empty(), "the target is not below the game folder", name);
    for (const fs::path& part : rel) Check(part != "..", "the target leaves the game folder", name);
    const std::string t = target->string();
    const std::string r = plainRoot.string();
    Check(t.compare(0, r.size(), r) == 0 && (t.size() == r.size() || t[r.size()] == '/'),
          "the target does not start with the game folder", name);
  }

  const bool plain = !name.empty() && name.find('\0') == std::string::npos && name.front() != '/' &&
                     !IsDriveForm(name) && NeverClimbsAbove(name);
  if (plain) Check(target.has_value(), "a plain name inside the game folder was refused", name);
  if (name.empty() || name.find('\0') != std::string::npos || name.front() == '/' || IsDriveForm(name))
    Check(!target.has_value(), "an empty, absolute or drive name was accepted", name);
  return 0;
}
