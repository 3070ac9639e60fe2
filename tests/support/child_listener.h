#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace cvtest {

// A child process listening on `address`:`port` (IPv4 or IPv6 text; port 0
// for one the system chooses, so that no other program can take it between
// the choice and the listening), run as
// the unprivileged user "nobody" when asked (which needs root), until the
// object ends; killed then. Like the launcher, it may take a port that closed
// connections still linger on. Its pid is the listening program's own
// (setpriv runs python in its place), and its program name is "python3".
class ChildListener {
 public:
  ChildListener() = default;
  ~ChildListener();
  ChildListener(const ChildListener&) = delete;
  ChildListener& operator=(const ChildListener&) = delete;

  // Starts the child and waits (bounded) until it listens.
  bool Start(const std::string& address, std::uint16_t port, bool asNobody);
  long pid() const { return pid_; }
  // The port it listens on.
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int readEnd_ = -1;  // the child's standard output
  std::uint16_t port_ = 0;
};

}  // namespace cvtest
