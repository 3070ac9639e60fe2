#include "install/program_files.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "platform/path_text.h"
#include "platform/process.h"

namespace cv {

bool IsFileInUse(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::status(platform::PathFromText(path), ec);
  if (st.type() == std::filesystem::file_type::not_found) return false;
  if (platform::TryOpenForWriting(path) == platform::WriteOpenResult::kSharingViolation) return true;
  // A program that the system does not execute itself (a Windows program
  // under Wine, a script run by its interpreter) leaves the file writable;
  // the processes that map or hold it tell.
  if (st.type() != std::filesystem::file_type::regular) return false;
  for (platform::ProcessId id : platform::ListProcessIds()) {
    auto process = platform::ProcessRef::Open(id);
    if (process && process->IsUsing(path)) return true;
  }
  return false;
}

void EndProgramProcesses(const std::string& program) {
  bool ended = false;
  for (platform::ProcessId id : platform::ListProcessIds()) {
    auto process = platform::ProcessRef::Open(id);
    if (!process || !process->IsRunning(program)) continue;
    if (process->Kill()) ended = process->WaitForEnd(std::chrono::milliseconds(5000)) || ended;
  }
  // Wine's server holds a Windows program's file open for the program and
  // lets go a moment after the program has ended; the caller's next step is
  // usually to replace the file, so give it that moment (bounded).
  if (!ended) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
  while (IsFileInUse(program) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace cv
