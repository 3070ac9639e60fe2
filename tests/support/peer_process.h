#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

// Programs of the machine the tests run on (openssl, python3, the
// development server), started as the peers of a test. On Linux they are
// child processes. A Windows test runs under Wine on that same Linux
// machine, and starts them as Linux programs through Wine: paths cross over
// in the forms below, and a process is named by its Linux pid.
namespace cvtest {

// Starts `argv` (argv[0] looked up in PATH) with standard input from
// /dev/null, standard output to `outputFile` and standard error to
// `errorFile` (to `outputFile` as well when empty). Arguments that are
// absolute paths of this program's own system are given to the peer in its
// form (see PeerPath). -1 when it could not be started.
pid_t SpawnProcess(const std::vector<std::string>& argv, const std::filesystem::path& outputFile,
                   const std::filesystem::path& errorFile = {});
// Whether `pid` (started by SpawnProcess) has ended; once it has, *status
// (when asked for) is its exit status, or -1 when a signal ended it. The
// process is reaped then, and `pid` names nothing any more.
bool ProcessEnded(pid_t pid, int* status = nullptr);
// Asks `pid` to end (SIGTERM); returns at once.
void StopProcess(pid_t pid);
// SIGKILL, then waits (bounded) until it has ended and reaps it. Does
// nothing for -1.
void KillProcess(pid_t pid);

// Runs `argv` as SpawnProcess does and waits for it; returns the exit status
// (-1 when it could not be run or did not end in time, when it is killed).
int RunProgram(const std::vector<std::string>& argv, const std::filesystem::path& outputFile,
               int timeoutSeconds = 60);
int RunProgram(const std::vector<std::string>& argv, const std::filesystem::path& outputFile,
               const std::filesystem::path& errorFile, int timeoutSeconds);

// `path` as a peer names it (the same on Linux; the Linux path of a Windows
// path under Wine), and a path a peer reported as this program names it.
std::string PeerPath(const std::filesystem::path& path);
std::filesystem::path PathFromPeer(const std::string& peerPath);

// Whether this program runs under Wine (never on Linux).
bool RunningUnderWine();

}  // namespace cvtest
