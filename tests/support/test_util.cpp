#include "support/test_util.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace cvtest {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "cvtest-XXXXXX").string();
  char* made = mkdtemp(tmpl.data());
  path_ = made ? std::filesystem::path(made) : std::filesystem::path(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Folders made read-only by a test must not stop the clean-up.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return predicate();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* v = getenv(name)) {
    had_ = true;
    old_ = v;
  }
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

std::string ReadFileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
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

bool MakeOddFile(const std::filesystem::path& p, OddFile kind) {
  std::error_code ec;
  switch (kind) {
    case OddFile::kFolder:
      return std::filesystem::create_directory(p, ec);
    case OddFile::kFifo:
      return mkfifo(p.c_str(), 0600) == 0;
    case OddFile::kLinkToDevZero:
      std::filesystem::create_symlink("/dev/zero", p, ec);
      return !ec;
    case OddFile::kHugeFile: {
      if (!WriteFileText(p, "")) return false;
      std::filesystem::resize_file(p, std::uintmax_t{8} << 30, ec);
      return !ec;
    }
  }
  return false;
}

}  // namespace cvtest
