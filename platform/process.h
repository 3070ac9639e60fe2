#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cv::platform {

using ProcessId = std::int64_t;

// What ChildProcess::Start runs. The program's own path is its first
// argument; `arguments` follow it.
struct ProcessSpec {
  std::string program;
  std::vector<std::string> arguments;
  // Entered before the program starts; empty keeps this process's folder.
  std::string workingFolder;
  // Set (or replaced) on top of this process's environment.
  std::vector<std::pair<std::string, std::string>> environment;
  // When not empty, standard output and standard error go to this file,
  // created if needed and truncated; standard input reads nothing.
  std::string outputFile;
};

// A process this one started. Move-only; destroying it neither ends nor waits
// for the process. Wait may be called from any one thread.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `program` with no arguments besides its own path, in
  // `workingFolder`, with this process's environment, no inherited files
  // beyond the standard three, and in a new session. Fails (nothing started)
  // when the program is missing or cannot be run or the folder cannot be
  // entered; `error` then receives the system's text.
  static std::optional<ChildProcess> Start(const std::string& program, const std::string& workingFolder,
                                           std::string* error = nullptr);
  // The same, with `arguments` passed after the program's own path, each as
  // one argument (no shell, no quoting).
  static std::optional<ChildProcess> Start(const std::string& program,
                                           const std::vector<std::string>& arguments,
                                           const std::string& workingFolder, std::string* error = nullptr);

  // The same for a full description; fails also when the output file cannot
  // be opened.
  static std::optional<ChildProcess> Start(const ProcessSpec& spec, std::string* error = nullptr);

  // Blocks without limit until the process has ended and releases it. The
  // exit status (0-255), or nothing when it ended by a signal or was not
  // started.
  std::optional<int> Wait();

  ProcessId id() const { return id_; }

 private:
  ProcessId id_ = -1;
};

// Every process of the system visible to this user, by id; a snapshot.
std::vector<ProcessId> ListProcessIds();

// A hold on some process of the system that keeps its id from being reused
// while the hold lives. Move-only.
class ProcessRef {
 public:
  ProcessRef() = default;
  ~ProcessRef();
  ProcessRef(ProcessRef&& other) noexcept;
  ProcessRef& operator=(ProcessRef&& other) noexcept;
  ProcessRef(const ProcessRef&) = delete;
  ProcessRef& operator=(const ProcessRef&) = delete;

  // Nothing when the process is gone or may not be ended by this user.
  static std::optional<ProcessRef> Open(ProcessId id);

  // The full path of the process's program file; nothing when it cannot be
  // read.
  std::optional<std::string> ProgramPath() const;

  // Whether the process runs the file at `path` (the same file, however the
  // path is written): as its program file, as an image it has mapped (a
  // Windows program under Wine), or as a script an interpreter has open and
  // was started on (its command line names the file). False when the process
  // is gone or cannot be inspected.
  bool IsRunning(const std::string& path) const;

  // Whether the process uses the file at `path` at all: runs it as above, or
  // has it mapped or open.
  bool IsUsing(const std::string& path) const;

  // Ends the process at once, giving it no chance to clean up.
  bool Kill();

  // True once the process has ended, waiting at most `timeout`.
  bool WaitForEnd(std::chrono::milliseconds timeout);

 private:
  ProcessId id_ = -1;
  int handle_ = -1;
};

enum class WriteOpenResult { kOpened, kSharingViolation, kFailed };

// Opens an existing file for writing (without creating or truncating it) and
// closes it again at once, telling apart the failure "a running program holds
// it" from every other.
WriteOpenResult TryOpenForWriting(const std::string& path);

}  // namespace cv::platform
