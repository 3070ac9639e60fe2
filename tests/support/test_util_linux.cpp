#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_util.h"

namespace cvtest {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "cvtest-XXXXXX").string();
  char* made = mkdtemp(tmpl.data());
  path_ = made ? std::filesystem::path(made) : std::filesystem::path(tmpl);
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

std::size_t ThreadCount() {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

std::size_t ResidentMiB() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long pages = 0, resident = 0;
  const int got = std::fscanf(f, "%lu %lu", &pages, &resident);
  std::fclose(f);
  return got == 2 ? resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / (1024 * 1024) : 0;
}

bool RunningAsRoot() { return ::geteuid() == 0; }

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
