/*
 * Runs a peer to its end by starting it, polling for its exit and killing it on time-out, using
 * the per-system process calls underneath.
 */
#include "support/peer_process.h"

#include <chrono>

#include "support/test_util.h"

namespace cvtest {

int RunProgram(const std::vector<std::string>& argv, const std::filesystem::path& outputFile,
               const std::filesystem::path& errorFile, int timeoutSeconds) {
  pid_t pid = SpawnProcess(argv, outputFile, errorFile);
  if (pid < 0) return -1;
  int status = -1;
  // A peer ended by a signal gives -1 too, so callers cannot tell that from a time-out.
  if (!WaitFor([&] { return ProcessEnded(pid, &status); }, std::chrono::seconds(timeoutSeconds))) {
    KillProcess(pid);
    return -1;
  }
  return status;
}

int RunProgram(const std::vector<std::string>& argv, const std::filesystem::path& outputFile,
               int timeoutSeconds) {
  return RunProgram(argv, outputFile, {}, timeoutSeconds);
}

}  // namespace cvtest
