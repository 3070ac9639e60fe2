/*
 * Builds a throwaway session bus in a temporary folder: the constructor writes a configuration,
 * spawns dbus-daemon on it and reads back the address the daemon prints into a pipe. A failure on
 * the way leaves the address empty, which makes ok() false, and sets the error text. A daemon that
 * started but printed no address keeps its pid, so the destructor still stops it.
 */
#include "support/private_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

extern char** environ;

namespace cvtest {

PrivateBus::PrivateBus(const std::string& activatableSecretsExec) {
  const std::string root = dir_.str();
  std::string config =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n"
      "  <type>session</type>\n"
      "  <listen>unix:dir=" +
      root + "</listen>\n";
  if (!activatableSecretsExec.empty()) {
    std::filesystem::create_directories(dir_.path() / "services");
    WriteFileText(dir_.path() / "services" / "org.freedesktop.secrets.service",
                  "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=" + activatableSecretsExec + "\n");
    config += "  <servicedir>" + root + "/services</servicedir>\n";
  }
  // A bus denies what no rule allows, so the policy has to open up sending, receiving and the
  // owning of names.
  config +=
      "  <policy context=\"default\">\n"
      "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
      "    <allow eavesdrop=\"true\"/>\n"
      "    <allow own=\"*\"/>\n"
      "  </policy>\n"
      "</busconfig>\n";
  const std::string configPath = root + "/bus.conf";
  if (!WriteFileText(configPath, config)) {
    error_ = "could not write " + configPath;
    return;
  }

  int fds[2];
  // Close-on-exec keeps both original ends out of the daemon; it gets only the copy made at fd 3.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The daemon and whatever it starts must not hold the test's output open.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string log = root + "/bus.log";
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);  // dup2 clears close-on-exec on fd 3
  std::string configArg = "--config-file=" + configPath;
  std::vector<char*> argv = {const_cast<char*>("dbus-daemon"),       configArg.data(),
                             const_cast<char*>("--nofork"),          const_cast<char*>("--nosyslog"),
                             const_cast<char*>("--print-address=3"), nullptr};
  int rc = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held the write end, a daemon that died early would not end the stream, and
  // the loop below would wait out its full ten seconds.
  close(fds[1]);
  if (rc != 0) {
    // The pid is unspecified after a failed spawn, and the destructor signals any positive one.
    pid_ = -1;
    close(fds[0]);
    error_ = "could not start dbus-daemon";
    return;
  }
  std::string line;
  // One deadline covers all reads, so an address arriving in pieces cannot stretch the wait: after
  // 4 seconds of reading, the next poll gets at most 6.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      break;
    }
    char buf[512];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  const auto nl = line.find('\n');
  if (nl == std::string::npos || nl == 0) {
    error_ = "dbus-daemon printed no address";
    return;
  }
  address_ = line.substr(0, nl);
}

PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Waiting here reaps the daemon and makes sure it is gone before the member dir_, destroyed
    // after this body, removes the folder it writes to.
    waitpid(pid_, &status, 0);
  }
}

}  // namespace cvtest
