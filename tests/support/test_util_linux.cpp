/*
 * Gives the tests their Linux means of shaping surroundings: temporary folders, environment
 * variables, file-creation masks, odd files and child processes. ScopedEnv, ScopedUmask and
 * FifoReader each take hold in the constructor and let go in the destructor, so nested objects
 * must end in reverse order for the first state to return.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_util.h"

namespace cvtest {

TempDir::TempDir() {
  // mkdtemp replaces the six X's in this buffer with a unique suffix and creates the folder, so
  // the string must be writable.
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

ScopedEnv::ScopedEnv(const char* name) : name_(name) {
  if (const char* v = getenv(name)) {
    had_ = true;
    old_ = v;
  }
  unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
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
      // Growing an empty file writes no data: its length becomes 8 * 2^30 = 8589934592 bytes,
      // mostly holes.
      std::filesystem::resize_file(p, std::uintmax_t{8} << 30, ec);
      return !ec;
    }
  }
  return false;
}

IdleProgram IdleProgramFile() { return {"/bin/sleep", {"60"}}; }

ScopedUmask::ScopedUmask(unsigned mask) : old_(umask(static_cast<mode_t>(mask))) {}
ScopedUmask::~ScopedUmask() { umask(static_cast<mode_t>(old_)); }

std::string RunningProgramFileWriteError() { return "Text file busy"; }

// Without O_NONBLOCK, opening a FIFO for reading would wait here until a writer came.
FifoReader::FifoReader(const std::filesystem::path& p) : fd_(open(p.c_str(), O_RDONLY | O_NONBLOCK)) {}
FifoReader::~FifoReader() {
  if (fd_ >= 0) close(fd_);
}

std::optional<std::string> RunUnprivileged(const std::function<std::string()>& task) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    close(pipeFds[0]);
    // The group goes first, because after setuid the process would no longer have the right to
    // change it.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    const std::string result = task();
    ssize_t ignored = write(pipeFds[1], result.data(), result.size());
    (void)ignored;
    // _exit skips the destructors and exit handlers copied from the parent, which could otherwise
    // remove folders the parent still uses.
    _exit(0);
  }
  // While the parent kept its write end open, the read loop below would never see end of file.
  close(pipeFds[1]);
  std::string result;
  char buf[4096];
  ssize_t r;
  while ((r = read(pipeFds[0], buf, sizeof buf)) > 0) result.append(buf, static_cast<size_t>(r));
  close(pipeFds[0]);
  int status = 0;
  // Waiting comes after draining the pipe; a child with a result larger than the pipe's buffer
  // would otherwise block in write while the parent waited for it.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return result;
}

// The account "nobody".
bool GiveToAnotherAccount(const std::filesystem::path& p) { return lchown(p.c_str(), 65534, 65534) == 0; }

bool OwnedByThisUser(const std::filesystem::path& p) {
  struct stat info {};
  return lstat(p.c_str(), &info) == 0 && info.st_uid == geteuid();
}

}  // namespace cvtest
