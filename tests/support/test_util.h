#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
  // Removes the variable for the life of the object.
  explicit ScopedEnv(const char* name);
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

// A native program of this system that, given `arguments`, runs for a minute
// or more unless it is ended, touching nothing. Tests copy the file under
// names of their own to stand for a running game.
struct IdleProgram {
  std::filesystem::path file;
  std::vector<std::string> arguments;
};
IdleProgram IdleProgramFile();

// The process's file-creation mask for the life of the object, where the
// system has one (Windows has none: there the object does nothing).
class ScopedUmask {
 public:
  explicit ScopedUmask(unsigned mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  unsigned old_ = 0;
};

// The permission bits (07777) of the file at `p`, following links, as the
// system's file status gives them; 0 when it has none.
unsigned PermissionBits(const std::filesystem::path& p);

// The system's text for a write refused because a running program's own
// file is held ("Text file busy" on Linux).
std::string RunningProgramFileWriteError();

// Holds the FIFO at `p` open for reading, opened without blocking, for the
// life of the object: a writer blocked in opening it goes on. Does nothing
// where there are no FIFOs.
class FifoReader {
 public:
  explicit FifoReader(const std::filesystem::path& p);
  ~FifoReader();
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

 private:
  int fd_ = -1;
};

// Runs `task` in a child process without an administrator's rights (as
// "nobody" when this process runs as root) and gives back what it returned;
// nothing when no such child could be made or it failed (Windows makes none).
std::optional<std::string> RunUnprivileged(const std::function<std::string()>& task);

// Hands the file at `p` (not following a link) to an account other than this
// one; false where that cannot be done (Windows, or not privileged).
bool GiveToAnotherAccount(const std::filesystem::path& p);
// Whether the file at `p` (not following a link) belongs to this user's
// account; false when it cannot be told.
bool OwnedByThisUser(const std::filesystem::path& p);

}  // namespace cvtest
