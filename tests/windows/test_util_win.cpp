// The Windows forms of the shared test helpers (support/test_util.h).
#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/test_util.h"

namespace cvtest {

// create_directory returns true only when it made the folder itself, so a name that already exists
// counts as a failed attempt and another random name is tried. Two tests running at once therefore
// can't share a folder.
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

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports a file that can't be deleted, such as one still open, without
  // throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (predicate()) return true;
    // One last call catches a condition that came true after the check above; a zero timeout still
    // tests it.
    if (std::chrono::steady_clock::now() >= deadline) return predicate();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* v = std::getenv(name)) {
    had_ = true;
    // Copied before _putenv_s runs, since changing the variable can invalidate the pointer from
    // getenv.
    old_ = v;
  }
  _putenv_s(name, value.c_str());
}

// On Windows an empty value removes the variable, so one that wasn't set before is unset again.
ScopedEnv::~ScopedEnv() { _putenv_s(name_.c_str(), had_ ? old_.c_str() : ""); }

std::string ReadFileText(const std::filesystem::path& p) {
  // Binary mode keeps "\r\n" as two bytes. A file that can't be opened reads as an empty string.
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

}  // namespace cvtest
