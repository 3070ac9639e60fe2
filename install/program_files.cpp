#include "install/program_files.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "platform/process.h"

namespace cv {

bool IsFileInUse(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (st.type() == std::filesystem::file_type::not_found) return false;
  return platform::TryOpenForWriting(path) == platform::WriteOpenResult::kSharingViolation;
}

void EndProgramProcesses(const std::string& program) {
  for (platform::ProcessId id : platform::ListProcessIds()) {
    auto process = platform::ProcessRef::Open(id);
    if (!process) continue;
    auto path = process->ProgramPath();
    if (!path) continue;
    std::error_code ec;
    bool same = std::filesystem::equivalent(*path, program, ec);
    if (ec || !same) continue;
    if (process->Kill()) process->WaitForEnd(std::chrono::milliseconds(5000));
  }
}

}  // namespace cv
