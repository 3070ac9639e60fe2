/*
 * Helpers for tests: waiting on a condition, reading and writing whole files, clearing temporary
 * folders and checking permissions. File trouble shows as an empty string, false or 0 rather than
 * an exception.
 */
#include "support/test_util.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <thread>

namespace cvtest {

TempDir::~TempDir() {
  std::error_code ec;
  // Folders made read-only by a test must not stop the clean-up.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Links are skipped because changing permissions follows them and could alter a folder outside
    // the tree. A folder is opened up when visited, before the iterator's next step descends into
    // it.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  // The walk covers only what lies below the root, and removing entries needs write permission on
  // the root itself.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ec);
  std::filesystem::remove_all(path_, ec);
}

bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (predicate()) return true;
    // The last check catches a condition that came true since the one above. Even with a zero
    // time-out the predicate runs at least once.
    if (std::chrono::steady_clock::now() >= deadline) return predicate();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ReadFileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened gives an empty string, just like an empty file.
  s << in.rdbuf();
  return s.str();
}

bool WriteFileText(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

const char* OddFileName(OddFile kind) {
  switch (kind) {
    case OddFile::kFolder:
      return "a folder";
    case OddFile::kFifo:
      return "a FIFO";
    case OddFile::kLinkToDevZero:
      return "a link to /dev/zero";
    case OddFile::kHugeFile:
      return "an 8 GiB file";
  }
  return "?";
}

std::string AsciiUpper(std::string s) {
  // The unsigned char parameter matters: toupper is undefined for negative values other than EOF.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

unsigned PermissionBits(const std::filesystem::path& p) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(p, ec);
  // A missing file thus gives the same 0 as one with no permissions. Links are followed, so the
  // bits are the target's.
  if (ec) return 0;
  return static_cast<unsigned>(status.permissions() & std::filesystem::perms::mask);
}

}  // namespace cvtest
