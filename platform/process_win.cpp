#include "platform/process.h"

#include <windows.h>

#include <tlhelp32.h>

#include <map>
#include <mutex>

#include "platform/wide_text_win.h"

namespace cv::platform {
namespace {

HANDLE ToHandle(int value) { return value == -1 ? nullptr : ::LongToHandle(value); }

// The handles of the children this process started and has not waited for
// yet, by process id. Holding a handle keeps Windows from giving the id to
// another process, so the id names one child until Wait releases it.
std::mutex& ChildrenMutex() {
  static std::mutex m;
  return m;
}
std::map<ProcessId, HANDLE>& Children() {
  static std::map<ProcessId, HANDLE> children;
  return children;
}

// One argument as the C runtime's command-line parser reads it back: bare
// when it holds no blank or quote, otherwise quoted, with backslashes doubled
// only where they precede a quote.
std::wstring QuoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

bool StillRunning(HANDLE h) {
  return h != nullptr && ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
}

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
  const std::wstring path = WideFromNarrow(program);
  const std::wstring folder = WideFromNarrow(workingFolder);
  if (path.empty() || (!workingFolder.empty() && folder.empty())) {
    if (error) *error = "the path cannot be written in this system's code page";
    return std::nullopt;
  }
  // The program's own path always goes in quotes, as Windows itself writes it.
  std::wstring commandLine = L"\"" + path + L"\"";
  for (const std::string& argument : arguments) {
    const std::wstring wide = WideFromNarrow(argument);
    if (wide.empty() && !argument.empty()) {
      if (error) *error = "an argument cannot be written in this system's code page";
      return std::nullopt;
    }
    commandLine += L" " + QuoteArgument(wide);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // The program is run from the path as given (never looked up on PATH),
  // inherits no handle of the launcher, and gets a process group of its own
  // so that a console break sent to the launcher does not reach it.
  if (!::CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_NEW_PROCESS_GROUP,
                        nullptr, folder.empty() ? nullptr : folder.c_str(), &startup, &info)) {
    if (error) *error = SystemErrorText(::GetLastError());
    return std::nullopt;
  }
  ::CloseHandle(info.hThread);
  ChildProcess child;
  child.id_ = static_cast<ProcessId>(info.dwProcessId);
  std::lock_guard<std::mutex> lock(ChildrenMutex());
  Children()[child.id_] = info.hProcess;
  return child;
}

void ChildProcess::Wait() {
  if (id_ <= 0) return;
  HANDLE h = nullptr;
  {
    std::lock_guard<std::mutex> lock(ChildrenMutex());
    auto it = Children().find(id_);
    if (it != Children().end()) {
      h = it->second;
      Children().erase(it);
    }
  }
  if (h != nullptr) {
    ::WaitForSingleObject(h, INFINITE);
    ::CloseHandle(h);
  }
  id_ = -1;
}

std::vector<ProcessId> ListProcessIds() {
  std::vector<ProcessId> ids;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return ids;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL ok = ::Process32FirstW(snapshot, &entry); ok; ok = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID != 0) ids.push_back(static_cast<ProcessId>(entry.th32ProcessID));
  }
  ::CloseHandle(snapshot);
  return ids;
}

ProcessRef::~ProcessRef() {
  if (handle_ != -1) ::CloseHandle(ToHandle(handle_));
}

ProcessRef::ProcessRef(ProcessRef&& other) noexcept : id_(other.id_), handle_(other.handle_) {
  other.id_ = -1;
  other.handle_ = -1;
}

ProcessRef& ProcessRef::operator=(ProcessRef&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(ToHandle(handle_));
    id_ = other.id_;
    handle_ = other.handle_;
    other.id_ = -1;
    other.handle_ = -1;
  }
  return *this;
}

std::optional<ProcessRef> ProcessRef::Open(ProcessId id) {
  if (id <= 0 || id > 0xffffffffLL) return std::nullopt;
  // Asking for the right to end it is the check that this user may.
  HANDLE h = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                           static_cast<DWORD>(id));
  if (h == nullptr) return std::nullopt;
  // An ended process stays openable while anyone holds a handle to it.
  if (!StillRunning(h)) {
    ::CloseHandle(h);
    return std::nullopt;
  }
  ProcessRef ref;
  ref.id_ = id;
  // Kernel handles carry 32 significant bits, so one fits the int the hold
  // keeps.
  ref.handle_ = ::HandleToLong(h);
  return ref;
}

std::optional<std::string> ProcessRef::ProgramPath() const {
  HANDLE h = ToHandle(handle_);
  if (h == nullptr) return std::nullopt;
  std::wstring buffer(32768, L'\0');
  DWORD size = static_cast<DWORD>(buffer.size());
  if (!::QueryFullProcessImageNameW(h, 0, buffer.data(), &size)) return std::nullopt;
  buffer.resize(size);
  // The handle pins the process the id named when it was opened; a path is
  // only given for that process while it runs.
  if (!StillRunning(h)) return std::nullopt;
  std::string path = NarrowFromWide(buffer);
  if (path.empty()) return std::nullopt;
  return path;
}

bool ProcessRef::Kill() {
  HANDLE h = ToHandle(handle_);
  return h != nullptr && ::TerminateProcess(h, 1) != 0;
}

bool ProcessRef::WaitForEnd(std::chrono::milliseconds timeout) {
  HANDLE h = ToHandle(handle_);
  if (h == nullptr) return false;
  const auto ms = timeout.count() < 0 ? 0 : timeout.count();
  const DWORD wait = ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
  return ::WaitForSingleObject(h, wait) == WAIT_OBJECT_0;
}

WriteOpenResult TryOpenForWriting(const std::string& path) {
  const std::wstring wide = WideFromNarrow(path);
  if (wide.empty()) return WriteOpenResult::kFailed;
  // Every sharing mode is granted, so only a holder that denies writers (a
  // running program's image) makes this fail with a sharing violation.
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return ::GetLastError() == ERROR_SHARING_VIOLATION ? WriteOpenResult::kSharingViolation
                                                       : WriteOpenResult::kFailed;
  }
  ::CloseHandle(h);
  return WriteOpenResult::kOpened;
}

}  // namespace cv::platform
