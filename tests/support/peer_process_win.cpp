// Under Wine a Windows program may start a Linux program: CreateProcessW on
// an ELF file makes Wine fork and exec it. Wine gives back no handle for it,
// so each peer runs inside a small /bin/sh script that reports the peer's
// Linux pid and, once it ends, its exit status through files; signals are
// sent with the Linux kill program started the same way. The script ends its
// peer after a quarter of an hour at the latest, so a test that crashed
// leaves nothing running for long.
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/folders.h"
#include "platform/path_text.h"
#include "platform/wide_text_win.h"
#include "support/peer_process.h"
#include "support/test_util.h"

namespace cvtest {
namespace {

constexpr char kScript[] =
    "exec 2>/dev/null\n"
    "p=$1 s=$2 o=$3 e=$4\n"
    "shift 4\n"
    "if [ -z \"$e\" ]; then \"$@\" </dev/null >\"$o\" 2>&1 & else \"$@\" </dev/null >\"$o\" 2>\"$e\" & fi\n"
    "c=$!\n"
    "echo $c >\"$p.part\" && mv \"$p.part\" \"$p\"\n"
    "(trap 'kill $z; exit 0' TERM; sleep 900 </dev/null >/dev/null & z=$!; wait $z; kill -9 $c) </dev/null "
    ">/dev/null &\n"
    "w=$!\n"
    "wait $c\n"
    "r=$?\n"
    "kill $w\n"
    "echo $r >\"$s.part\" && mv \"$s.part\" \"$s\"\n";

using UnixNameFn = char*(CDECL*)(LPCWSTR);
using DosNameFn = WCHAR*(CDECL*)(const char*);

// Wine's own exports of kernel32; null on Windows.
template <typename Fn>
Fn WineExport(const char* name) {
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  FARPROC found = kernel ? ::GetProcAddress(kernel, name) : nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(found));
}

bool LooksLikeWindowsPath(const std::string& arg) {
  return arg.size() >= 3 && std::isalpha(static_cast<unsigned char>(arg[0])) && arg[1] == ':' &&
         (arg[2] == '\\' || arg[2] == '/');
}

// Starts a Linux program with no standard handles of this process, so that
// nothing it leaves running holds this program's output open.
bool StartLinuxProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  const std::filesystem::path program = PathFromPeer(argv[0]);
  std::wstring commandLine;
  for (const auto& a : argv) {
    if (!commandLine.empty()) commandLine += L' ';
    commandLine += cv::platform::QuoteArgument(cv::platform::WideFromNarrow(a));
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = si.hStdOutput = si.hStdError = nul;
  PROCESS_INFORMATION pi{};
  const BOOL ok = ::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                   nullptr, &si, &pi);
  if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
  if (!ok) return false;
  if (pi.hThread) ::CloseHandle(pi.hThread);
  if (pi.hProcess) ::CloseHandle(pi.hProcess);
  return true;
}

std::mutex g_mutex;
std::map<pid_t, std::filesystem::path> g_statusFiles;  // by the peer's Linux pid
unsigned g_started = 0;

}  // namespace

std::string PeerPath(const std::filesystem::path& path) {
  static const auto unixName = WineExport<UnixNameFn>("wine_get_unix_file_name");
  if (unixName == nullptr) return path.string();
  char* name = unixName(std::filesystem::absolute(path).c_str());
  if (name == nullptr) return path.string();
  std::string out = name;
  ::HeapFree(::GetProcessHeap(), 0, name);
  return out;
}

std::filesystem::path PathFromPeer(const std::string& peerPath) {
  static const auto dosName = WineExport<DosNameFn>("wine_get_dos_file_name");
  if (dosName == nullptr || peerPath.empty() || peerPath[0] != '/') return peerPath;
  WCHAR* name = dosName(peerPath.c_str());
  if (name == nullptr) return peerPath;
  std::filesystem::path out(name);
  ::HeapFree(::GetProcessHeap(), 0, name);
  return out;
}

bool RunningUnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

pid_t SpawnProcess(const std::vector<std::string>& argv, const std::filesystem::path& outputFile,
                   const std::filesystem::path& errorFile) {
  if (argv.empty()) return -1;
  unsigned n;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    n = ++g_started;
  }
  const std::filesystem::path stem =
      cv::platform::TempFolder() /
      ("cvtest-peer-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(n));
  std::filesystem::path pidFile = stem;
  pidFile += ".pid";
  std::filesystem::path statusFile = stem;
  statusFile += ".status";
  std::error_code ec;
  std::filesystem::remove(pidFile, ec);
  std::filesystem::remove(statusFile, ec);
  // Opened here first so that a file this program reads while the peer runs
  // exists from the start, as on Linux.
  WriteFileText(outputFile, "");
  if (!errorFile.empty()) WriteFileText(errorFile, "");

  std::vector<std::string> args = {"/bin/sh",
                                   "-c",
                                   kScript,
                                   "sh",
                                   PeerPath(pidFile),
                                   PeerPath(statusFile),
                                   PeerPath(outputFile),
                                   errorFile.empty() ? std::string() : PeerPath(errorFile)};
  for (const auto& a : argv)
    args.push_back(LooksLikeWindowsPath(a) ? PeerPath(cv::platform::PathFromText(a)) : a);
  if (!StartLinuxProgram(args)) return -1;

  pid_t pid = -1;
  WaitFor([&] {
    if (!std::filesystem::exists(pidFile, ec)) return false;
    pid = static_cast<pid_t>(std::atol(ReadFileText(pidFile).c_str()));
    return true;
  });
  std::filesystem::remove(pidFile, ec);
  if (pid <= 0) return -1;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_statusFiles[pid] = statusFile;
  return pid;
}

bool ProcessEnded(pid_t pid, int* status) {
  std::filesystem::path statusFile;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_statusFiles.find(pid);
    if (it == g_statusFiles.end()) {
      if (status) *status = -1;
      return true;
    }
    statusFile = it->second;
  }
  std::error_code ec;
  if (!std::filesystem::exists(statusFile, ec)) return false;
  // The shell reports a signal's end as 128 and the signal's number.
  const int code = std::atoi(ReadFileText(statusFile).c_str());
  if (status) *status = code > 128 ? -1 : code;
  std::filesystem::remove(statusFile, ec);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_statusFiles.erase(pid);
  return true;
}

void StopProcess(pid_t pid) {
  if (pid > 0) StartLinuxProgram({"/bin/kill", "-TERM", std::to_string(pid)});
}

void KillProcess(pid_t pid) {
  if (pid <= 0) return;
  StartLinuxProgram({"/bin/kill", "-KILL", std::to_string(pid)});
  WaitFor([&] { return ProcessEnded(pid); }, std::chrono::seconds(30));
}

}  // namespace cvtest
