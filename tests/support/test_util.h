#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace cvtest {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Polls `predicate` every few milliseconds until it holds or `timeout`
// passes; returns its last result.
bool WaitFor(const std::function<bool()>& predicate,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Sets an environment variable for the life of the object and restores the
// previous value (or its absence) afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

std::string ReadFileText(const std::filesystem::path& p);
bool WriteFileText(const std::filesystem::path& p, const std::string& text);
// `s` with its ASCII letters in upper case (a digest as some servers write it).
std::string AsciiUpper(std::string s);

// How many threads this process has now.
std::size_t ThreadCount();
// The resident memory of this process (its working set on Windows), in MiB.
std::size_t ResidentMiB();
// Whether this process runs as root, which may start peers as other users.
// Never on Windows.
bool RunningAsRoot();

// Things found where a small file should be, for the tests of what the
// launcher does with them.
enum class OddFile {
  kFolder,         // an empty folder
  kFifo,           // a FIFO nobody writes to: opening it for reading blocks
  kLinkToDevZero,  // a symbolic link to /dev/zero: reads never end
  kHugeFile,       // a sparse regular file of 8 GiB
};
const char* OddFileName(OddFile kind);
// Creates `kind` at `p` (the folder above must exist); false when it failed.
bool MakeOddFile(const std::filesystem::path& p, OddFile kind);

}  // namespace cvtest
