#include "platform/process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

extern char** environ;

namespace cv::platform {
namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// A file's identity: two paths name the same file when these agree.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
};

std::optional<FileId> IdOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

bool Same(const std::optional<FileId>& a, const FileId& b) {
  return a && a->device == b.device && a->inode == b.inode;
}

// Whether /proc/PID/maps holds a mapping of the file. Each line reads
// "start-end perms offset major:minor inode path"; device and inode identify
// the file whatever its path looked like when it was mapped.
bool MapsFile(const std::string& procDir, const FileId& file) {
  std::ifstream in(procDir + "/maps");
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device;
    unsigned long long inode = 0;
    if (!(fields >> range >> perms >> offset >> device >> inode) || inode == 0) continue;
    if (inode != static_cast<unsigned long long>(file.inode)) continue;
    unsigned int major = 0, minor = 0;
    if (std::sscanf(device.c_str(), "%x:%x", &major, &minor) != 2) continue;
    if (makedev(major, minor) == file.device) return true;
  }
  return false;
}

// Whether one of the process's open file descriptors is the file.
bool HoldsFileOpen(const std::string& procDir, const FileId& file) {
  const std::string fdDir = procDir + "/fd";
  DIR* dir = opendir(fdDir.c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    if (Same(IdOf(fdDir + "/" + e->d_name), file)) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

// Whether an argument after the program's own names the file, read relative
// to the process's working folder: how an interpreter started on a script
// (by the script's "#!" line or by hand) shows it.
bool CommandLineNames(const std::string& procDir, const FileId& file) {
  std::ifstream in(procDir + "/cmdline", std::ios::binary);
  if (!in) return false;
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  // "#!interpreter [one argument]" puts the script third at the latest.
  for (size_t i = 1; i < args.size() && i <= 3; ++i) {
    if (args[i].empty()) continue;
    const std::string path = args[i][0] == '/' ? args[i] : procDir + "/cwd/" + args[i];
    if (Same(IdOf(path), file)) return true;
  }
  return false;
}

}  // namespace

std::optional<ChildProcess> ChildProcess::Start(const ProcessSpec& spec, std::string* error) {
  const std::string& program = spec.program;
  const std::string& workingFolder = spec.workingFolder;
  // The output file is opened here, not in the child, so that a failure is
  // this call's result; the child gets it as descriptors 1 and 2.
  int output = -1;
  if (!spec.outputFile.empty()) {
    output = open(spec.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
    if (output < 0) {
      if (error) *error = spec.outputFile + ": " + strerror(errno);
      return std::nullopt;
    }
  }
  struct OutputCloser {
    int fd;
    ~OutputCloser() {
      if (fd >= 0) close(fd);
    }
  } closeOutput{output};

  std::vector<std::string> envStrings;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : spec.environment) replaced = replaced || key == name;
    if (!replaced) envStrings.push_back(std::move(entry));
  }
  for (const auto& [key, value] : spec.environment) envStrings.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : envStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), spec.arguments.begin(), spec.arguments.end());
  std::vector<char*> argv;
  for (std::string& arg : argStrings) argv.push_back(arg.data());
  argv.push_back(nullptr);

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
  int rc =
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0 && !workingFolder.empty())
    rc = posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
  if (rc == 0 && output >= 0) {
    rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, output, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, output, 2);
  }
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  if (rc == 0) {
    // posix_spawn (not posix_spawnp): the path is used as given, never looked
    // up on PATH. glibc reports a failed chdir or exec as the result.
    rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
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

std::optional<int> ChildProcess::Wait() {
  if (id_ <= 0) return std::nullopt;
  int status = 0;
  pid_t rc;
  while ((rc = waitpid(static_cast<pid_t>(id_), &status, 0)) < 0 && errno == EINTR) {
  }
  id_ = -1;
  if (rc < 0 || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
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

bool ProcessRef::IsRunning(const std::string& path) const {
  if (handle_ < 0) return false;
  std::optional<FileId> file = IdOf(path);
  if (!file) return false;
  const std::string procDir = "/proc/" + std::to_string(id_);
  const bool running = Same(IdOf(procDir + "/exe"), *file) || MapsFile(procDir, *file) ||
                       (HoldsFileOpen(procDir, *file) && CommandLineNames(procDir, *file));
  // As in ProgramPath: the answer only counts while the held process is the
  // one whose entries were read.
  return running && PidfdSendSignal(handle_, 0) == 0;
}

bool ProcessRef::IsUsing(const std::string& path) const {
  if (handle_ < 0) return false;
  std::optional<FileId> file = IdOf(path);
  if (!file) return false;
  const std::string procDir = "/proc/" + std::to_string(id_);
  const bool using_ =
      Same(IdOf(procDir + "/exe"), *file) || MapsFile(procDir, *file) || HoldsFileOpen(procDir, *file);
  return using_ && PidfdSendSignal(handle_, 0) == 0;
}

bool ProcessRef::Kill() { return handle_ >= 0 && PidfdSendSignal(handle_, SIGKILL) == 0; }

bool ProcessRef::WaitForEnd(std::chrono::milliseconds timeout) {
  if (handle_ < 0) return false;
  // A process descriptor becomes readable when the process has ended, whether
  // or not it has been reaped yet.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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
