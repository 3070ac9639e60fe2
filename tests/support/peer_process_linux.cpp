/*
 * Runs peers as direct children: SpawnProcess forks and execs, ProcessEnded polls and reaps,
 * KillProcess blocks until it has reaped. The system may reuse a reaped pid, so callers must drop
 * it once either has collected it. Paths cross over unchanged.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "support/peer_process.h"
#include "support/test_util.h"

namespace cvtest {

pid_t SpawnProcess(const std::vector<std::string>& argv, const std::filesystem::path& outputFile,
                   const std::filesystem::path& errorFile) {
  // Built before the fork: the child of a threaded process may only make async-signal-safe calls,
  // and allocating memory is not one.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string out = outputFile.string();
  const std::string err = errorFile.string();
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int errFd = err.empty() ? fd : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in >= 0) dup2(in, 0);
    if (fd >= 0) dup2(fd, 1);
    if (errFd >= 0) dup2(errFd, 2);
    execvp(args[0], args.data());
    // Reached only when the exec failed, so an unknown program still yields a pid and later ends
    // with status 127, not -1.
    _exit(127);
  }
  return pid;
}

bool ProcessEnded(pid_t pid, int* status) {
  if (pid <= 0) return true;
  int raw = 0;
  pid_t r;
  do {
    r = waitpid(pid, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  if (status) *status = r == pid && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return true;
}

void StopProcess(pid_t pid) {
  if (pid > 0) kill(pid, SIGTERM);
}

void KillProcess(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string PeerPath(const std::filesystem::path& path) { return path.string(); }
std::filesystem::path PathFromPeer(const std::string& peerPath) { return peerPath; }

bool RunningUnderWine() { return false; }

}  // namespace cvtest
