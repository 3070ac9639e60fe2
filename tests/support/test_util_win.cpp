#include <windows.h>

#include <cstdlib>
#include <random>

#include "platform/folders.h"
#include "platform/wide_text_win.h"
#include "support/test_util.h"

namespace cvtest {

TempDir::TempDir() {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  std::random_device seed;
  std::mt19937_64 rng(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path candidate = base / ("cvtest-" + std::to_string(rng()));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  path_ = base / "cvtest-unmade";
}

// The C runtime's _putenv_s changes the process's environment block too, so
// programs started afterwards see the change.
ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* v = std::getenv(name)) {
    had_ = true;
    old_ = v;
  }
  _putenv_s(name, value.c_str());
}

// An empty value removes the variable.
ScopedEnv::ScopedEnv(const char* name) : ScopedEnv(name, "") {}

ScopedEnv::~ScopedEnv() { _putenv_s(name_.c_str(), had_ ? old_.c_str() : ""); }

// Windows has no FIFOs, and links need a privilege ordinary users lack.
bool MakeOddFile(const std::filesystem::path& p, OddFile kind) {
  std::error_code ec;
  switch (kind) {
    case OddFile::kFolder:
      return std::filesystem::create_directory(p, ec);
    case OddFile::kHugeFile:
      if (!WriteFileText(p, "")) return false;
      std::filesystem::resize_file(p, std::uintmax_t{8} << 30, ec);
      return !ec;
    case OddFile::kFifo:
    case OddFile::kLinkToDevZero:
      return false;
  }
  return false;
}

// The test child of this build, beside the test program: it sleeps until it
// is ended.
IdleProgram IdleProgramFile() { return {cv::platform::ProgramFolder() / CV_TEST_CHILD, {}}; }

ScopedUmask::ScopedUmask(unsigned) {}
ScopedUmask::~ScopedUmask() = default;

// A running program's file is open without write sharing.
std::string RunningProgramFileWriteError() { return cv::platform::SystemErrorText(ERROR_SHARING_VIOLATION); }

FifoReader::FifoReader(const std::filesystem::path&) {}
FifoReader::~FifoReader() = default;

// Rights are given up through restricted tokens; the tests that need it are
// Linux's.
std::optional<std::string> RunUnprivileged(const std::function<std::string()>&) { return std::nullopt; }

// Files belong to accounts through their security descriptors; the tests
// that hand files around are Linux's.
bool GiveToAnotherAccount(const std::filesystem::path&) { return false; }
bool OwnedByThisUser(const std::filesystem::path&) { return false; }

}  // namespace cvtest
