#include "platform/process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace cv::platform {
namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSendSignal(int pidfd, int sig) { return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

}  // namespace

ChildProcess::~ChildProcess() = default;

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : id_(other.id_) { other.id_ = -1; }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    id_ = other.id_;
    other.id_ = -1;
  }
  return *this;
}

std::optional<ChildProcess> ChildProcess::Start(const std::string& program, const std::string& workingFolder,
                                                std::string* error) {
  return Start(program, {}, workingFolder, error);
}

std::optional<ChildProcess> ChildProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                                                const std::string& workingFolder, std::string* error) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    if (error) *error = "could not prepare the process";
    return std::nullopt;
  }
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    if (error) *error = "could not prepare the process";
    return std::nullopt;
  }
  // The game gets a session of its own (so closing the launcher's terminal or
  // session leader does not take it along), an empty signal mask and default
  // handling of the signals a launcher commonly blocks or ignores, and only
  // the standard three files: descriptors the launcher opened without
  // close-on-exec must not leak into it.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2})
    sigaddset(&defaults, sig);
  int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0 && !workingFolder.empty()) rc = posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  if (rc == 0) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // posix_spawn (not posix_spawnp): the path is used as given, never looked
    // up on PATH. glibc reports a failed chdir or exec as the result.
    rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    if (error) *error = strerror(rc);
    return std::nullopt;
  }
  ChildProcess child;
  child.id_ = pid;
  return child;
}

void ChildProcess::Wait() {
  if (id_ <= 0) return;
  int status = 0;
  while (waitpid(static_cast<pid_t>(id_), &status, 0) < 0 && errno == EINTR) {
  }
  id_ = -1;
}

std::vector<ProcessId> ListProcessIds() {
  std::vector<ProcessId> ids;
  DIR* dir = opendir("/proc");
  if (!dir) return ids;
  while (dirent* e = readdir(dir)) {
    const char* n = e->d_name;
    if (*n < '1' || *n > '9') continue;
    char* end = nullptr;
    long long v = strtoll(n, &end, 10);
    if (end && *end == '\0' && v > 0) ids.push_back(v);
  }
  closedir(dir);
  return ids;
}

ProcessRef::~ProcessRef() {
  if (handle_ >= 0) close(handle_);
}

ProcessRef::ProcessRef(ProcessRef&& other) noexcept : id_(other.id_), handle_(other.handle_) {
  other.id_ = -1;
  other.handle_ = -1;
}

ProcessRef& ProcessRef::operator=(ProcessRef&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) close(handle_);
    id_ = other.id_;
    handle_ = other.handle_;
    other.id_ = -1;
    other.handle_ = -1;
  }
  return *this;
}

std::optional<ProcessRef> ProcessRef::Open(ProcessId id) {
  if (id <= 0) return std::nullopt;
  int fd = PidfdOpen(static_cast<pid_t>(id));
  if (fd < 0) return std::nullopt;
  ProcessRef ref;
  ref.id_ = id;
  ref.handle_ = fd;
  // Signal 0 checks the right to signal the process without sending anything.
  if (PidfdSendSignal(fd, 0) != 0) return std::nullopt;
  return ref;
}

std::optional<std::string> ProcessRef::ProgramPath() const {
  if (handle_ < 0) return std::nullopt;
  std::string link = "/proc/" + std::to_string(id_) + "/exe";
  std::string buf(4096, '\0');
  ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  // The id may have been reused between listing and opening: the hold is
  // only valid when the process it names is still the one alive.
  if (PidfdSendSignal(handle_, 0) != 0) return std::nullopt;
  return buf;
}

bool ProcessRef::Kill() { return handle_ >= 0 && PidfdSendSignal(handle_, SIGKILL) == 0; }

bool ProcessRef::WaitForEnd(std::chrono::milliseconds timeout) {
  if (handle_ < 0) return false;
  // A process descriptor becomes readable when the process has ended, whether
  // or not it has been reaped yet.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{handle_, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left.count()));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

WriteOpenResult TryOpenForWriting(const std::string& path) {
  // O_NONBLOCK keeps a FIFO from blocking the open; nothing is created or
  // truncated.
  int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ETXTBSY ? WriteOpenResult::kSharingViolation : WriteOpenResult::kFailed;
  close(fd);
  return WriteOpenResult::kOpened;
}

}  // namespace cv::platform
