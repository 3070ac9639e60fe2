/*
 * Runs a short Python program in a child process that binds, listens, reports its port through a
 * pipe and then sleeps. Start waits for that report, and the destructor kills and reaps the child,
 * also after a Start that failed once the child was running.
 */
#include "support/child_listener.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace cvtest {

bool ChildListener::Start(const std::string& address, std::uint16_t port, bool asNobody) {
  int out[2];
  if (::pipe(out) != 0) return false;
  const std::string script =
      "import os, socket, sys, time\n"
      "s = socket.socket(socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET)\n"
      // Connections of earlier tests on the port may linger in TIME_WAIT.
      "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind((sys.argv[1], int(sys.argv[2])))\n"
      "s.listen(1)\n"
      "os.write(1, b'ready %d\\n' % s.getsockname()[1])\n"
      "time.sleep(120)\n";
  const std::string portText = std::to_string(port);
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    if (asNobody) {
      ::execlp("setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
               "-c", script.c_str(), address.c_str(), portText.c_str(), static_cast<char*>(nullptr));
    } else {
      ::execl("/usr/bin/python3", "python3", "-c", script.c_str(), address.c_str(), portText.c_str(),
              static_cast<char*>(nullptr));
    }
    ::_exit(127);
  }
  ::close(out[1]);
  // Kept open until the end, so that the child never writes into a closed pipe.
  readEnd_ = out[0];
  // The last byte is never read into, so the text stays terminated. "ready 40123\n" gives port
  // 40123, parsed from the seventh character on.
  char buf[32] = {};
  pollfd p{readEnd_, POLLIN, 0};
  // A child that ends early closes the last write end, so read returns 0 and Start fails without
  // using up the 20 seconds.
  const bool ready = ::poll(&p, 1, 20000) == 1 && ::read(readEnd_, buf, sizeof buf - 1) > 0;
  if (!ready || std::string(buf).rfind("ready ", 0) != 0) return false;
  port_ = static_cast<std::uint16_t>(std::strtoul(buf + 6, nullptr, 10));
  return port_ != 0;
}

ChildListener::~ChildListener() {
  // Without the wait the killed child would remain as a zombie.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (readEnd_ >= 0) ::close(readEnd_);
}

}  // namespace cvtest
