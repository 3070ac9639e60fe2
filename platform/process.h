#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cv::platform {

using ProcessId = std::int64_t;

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
  static std::optional<ChildProcess> Start(const std::string& program, const std::vector<std::string>& arguments,
                                           const std::string& workingFolder, std::string* error = nullptr);

  // Blocks without limit until the process has ended and releases it.
  void Wait();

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
