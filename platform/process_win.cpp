#include "platform/process.h"

#include <windows.h>

#include <tlhelp32.h>

#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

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

struct CaseBlindLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return ::_wcsicmp(a.c_str(), b.c_str()) < 0;
  }
};

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The identity of a file (volume and index), for telling whether two paths
// name the same file however they are written.
std::optional<std::pair<DWORD, unsigned long long>> FileIdentity(const std::wstring& path) {
  Handle file(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    file.release();
    return std::nullopt;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  return std::make_pair(info.dwVolumeSerialNumber,
                        (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
}

bool StillRunning(HANDLE h) { return h != nullptr && ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT; }

}  // namespace

std::optional<ChildProcess> ChildProcess::Start(const ProcessSpec& spec, std::string* error) {
  auto fail = [&](const std::string& text) -> std::optional<ChildProcess> {
    if (error) *error = text;
    return std::nullopt;
  };
  const std::wstring path = WideFromNarrow(spec.program);
  const std::wstring folder = WideFromNarrow(spec.workingFolder);
  if (path.empty() || (!spec.workingFolder.empty() && folder.empty()))
    return fail("the path cannot be written in this system's code page");
  // The program's own path always goes in quotes, as Windows itself writes it.
  std::wstring commandLine = L"\"" + path + L"\"";
  for (const std::string& argument : spec.arguments) {
    const std::wstring wide = WideFromNarrow(argument);
    if (wide.empty() && !argument.empty())
      return fail("an argument cannot be written in this system's code page");
    commandLine += L" " + QuoteArgument(wide);
  }

  // The environment block: this process's variables with the ProcessSpec's set on
  // top (names compare without regard to case on Windows).
  std::wstring block;
  if (!spec.environment.empty()) {
    std::map<std::wstring, std::wstring, CaseBlindLess> variables;
    if (wchar_t* own = ::GetEnvironmentStringsW()) {
      for (const wchar_t* v = own; *v != L'\0'; v += std::wcslen(v) + 1) {
        const std::wstring entry(v);
        const std::size_t eq = entry.find(L'=', 1);  // "=C:" style entries start with '='
        if (eq != std::wstring::npos) variables[entry.substr(0, eq)] = entry.substr(eq + 1);
      }
      ::FreeEnvironmentStringsW(own);
    }
    for (const auto& [name, value] : spec.environment) variables[WideFromUtf8(name)] = WideFromUtf8(value);
    for (const auto& [name, value] : variables) block += name + L"=" + value + L'\0';
    block += L'\0';
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  Handle output;
  Handle input;
  std::vector<unsigned char> attributeBuffer;
  HANDLE inherited[2] = {};
  if (!spec.outputFile.empty()) {
    const std::wstring outputPath = WideFromNarrow(spec.outputFile);
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    output.reset(::CreateFileW(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (outputPath.empty() || output.get() == INVALID_HANDLE_VALUE) {
      output.release();
      return fail("could not open " + spec.outputFile + ": " + SystemErrorText(::GetLastError()));
    }
    input.reset(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                              OPEN_EXISTING, 0, nullptr));
    if (input.get() == INVALID_HANDLE_VALUE) {
      input.release();
      return fail(SystemErrorText(::GetLastError()));
    }
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = output.get();
    startup.StartupInfo.hStdError = output.get();
    // Only these two handles are inherited, whatever else is inheritable.
    inherited[0] = input.get();
    inherited[1] = output.get();
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributeBuffer.resize(size);
    startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
    if (!::InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &size) ||
        !::UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                     sizeof inherited, nullptr, nullptr)) {
      return fail(SystemErrorText(::GetLastError()));
    }
  }

  PROCESS_INFORMATION info{};
  // The program is run from the path as given (never looked up on PATH),
  // inherits no handle of the launcher beyond its output, and gets a process
  // group of its own so that a console break sent to the launcher does not
  // reach it.
  DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
  if (startup.lpAttributeList != nullptr) flags |= EXTENDED_STARTUPINFO_PRESENT;
  const BOOL started =
      ::CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, startup.lpAttributeList != nullptr,
                       flags, block.empty() ? nullptr : block.data(),
                       folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &info);
  const DWORD startError = ::GetLastError();
  if (startup.lpAttributeList != nullptr) ::DeleteProcThreadAttributeList(startup.lpAttributeList);
  if (!started) return fail(SystemErrorText(startError));
  ::CloseHandle(info.hThread);
  ChildProcess child;
  child.id_ = static_cast<ProcessId>(info.dwProcessId);
  std::lock_guard<std::mutex> lock(ChildrenMutex());
  Children()[child.id_] = info.hProcess;
  return child;
}

std::optional<int> ChildProcess::Wait() {
  if (id_ <= 0) return std::nullopt;
  HANDLE h = nullptr;
  {
    std::lock_guard<std::mutex> lock(ChildrenMutex());
    auto it = Children().find(id_);
    if (it != Children().end()) {
      h = it->second;
      Children().erase(it);
    }
  }
  id_ = -1;
  if (h == nullptr) return std::nullopt;
  ::WaitForSingleObject(h, INFINITE);
  DWORD code = 0;
  const bool known = ::GetExitCodeProcess(h, &code) != 0;
  ::CloseHandle(h);
  // Status codes past 255 are the system's (a crash, an exception): the
  // counterpart of an end by a signal.
  if (!known || code > 255) return std::nullopt;
  return static_cast<int>(code);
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

bool ProcessRef::IsRunning(const std::string& path) const {
  const auto program = ProgramPath();
  if (!program) return false;
  const auto wanted = FileIdentity(WideFromNarrow(path));
  return wanted && FileIdentity(WideFromNarrow(*program)) == wanted;
}

// Windows shows another process's mapped images (its program and DLLs), not
// the files it merely has open: a file held open is what the sharing test
// (TryOpenForWriting) finds instead.
bool ProcessRef::IsUsing(const std::string& path) const {
  if (IsRunning(path)) return true;
  HANDLE h = ToHandle(handle_);
  if (h == nullptr || !StillRunning(h)) return false;
  const auto wanted = FileIdentity(WideFromNarrow(path));
  if (!wanted) return false;
  HANDLE snapshot =
      ::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32, static_cast<DWORD>(id_));
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  bool found = false;
  MODULEENTRY32W module{};
  module.dwSize = sizeof module;
  for (BOOL ok = ::Module32FirstW(snapshot, &module); ok && !found; ok = ::Module32NextW(snapshot, &module)) {
    found = FileIdentity(module.szExePath) == wanted;
  }
  ::CloseHandle(snapshot);
  // The id must still name the process the hold pins.
  return found && StillRunning(h);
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
  HANDLE h =
      ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return ::GetLastError() == ERROR_SHARING_VIOLATION ? WriteOpenResult::kSharingViolation
                                                       : WriteOpenResult::kFailed;
  }
  ::CloseHandle(h);
  return WriteOpenResult::kOpened;
}

}  // namespace cv::platform
