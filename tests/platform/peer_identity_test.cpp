// Who is at the other end of a loopback connection: real connections, real
// peers (this process, or a child running as another user), and both ways
// the kernel's tables are read (socket diagnostics, and the text tables that
// a kernel without the TCP diagnostics handler leaves as the only source).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/peer_identity.h"
#include "support/child_listener.h"

namespace {

using cv::platform::FindPortHolder;
using cv::platform::ForceSockDiagErrorForTesting;
using cv::platform::IsPeerSameUser;

class ScopedForcedDiagError {
 public:
  explicit ScopedForcedDiagError(int error) { ForceSockDiagErrorForTesting(error); }
  ~ScopedForcedDiagError() { ForceSockDiagErrorForTesting(0); }
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// A listening socket on the loopback address of `family`, port chosen by the
// system. Opened with `listening` false it is only bound: nothing listens on
// its port, and no other program can be given that port while it is held.
struct LoopbackListener {
  Fd fd;
  sockaddr_storage address{};
  socklen_t length = 0;

  bool Open(int family, bool listening = true) {
    fd.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return false;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&address);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(sockaddr_in);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&address);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      length = sizeof(sockaddr_in6);
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return false;
    if (listening && ::listen(fd.get(), 8) != 0) return false;
    return ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0;
  }
  std::uint16_t port() const {
    return address.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port)
                                        : ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  const char* host() const { return address.ss_family == AF_INET ? "127.0.0.1" : "::1"; }
  int Accept() const {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return -1;
    return ::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
  }
};

// Reads what the peer sent until it half-closed its side; false when that
// does not happen in time.
bool WaitForPeerHalfClose(int fd) {
  char buf[64];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Waits until the socket at the other end of `fd` is in `state` (as ss(8)
// names states), bounded.
bool WaitForPeerSocketState(int fd, const std::string& state) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
  const unsigned port = peer.ss_family == AF_INET
                            ? ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port)
                            : ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
  const std::string command = "ss -Htan state " + state + " '( sport = :" + std::to_string(port) + " )'";
  for (int i = 0; i < 200; ++i) {
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return false;
    char line[512];
    const bool listed = std::fgets(line, sizeof line, p) != nullptr;
    ::pclose(p);
    if (listed) return true;
    ::poll(nullptr, 0, 50);
  }
  return false;
}

// Whether the test can use loopback in `family` at all (IPv6 may be off).
bool FamilyUsable(int family) {
  LoopbackListener l;
  return l.Open(family);
}

struct Row {
  const char* name;
  int family;
  int forcedDiagError;  // 0: the kernel's socket diagnostics answer
  bool halfClosed;      // the peer shuts its sending side before the check
};

const std::vector<Row> kOwnPeerRows = {
    {"IPv4, diagnostics, established", AF_INET, 0, false},
    {"IPv4, diagnostics, peer half-closed", AF_INET, 0, true},
    {"IPv4, diagnostics answer ENOENT, established", AF_INET, ENOENT, false},
    {"IPv4, diagnostics answer ENOENT, peer half-closed", AF_INET, ENOENT, true},
    {"IPv4, diagnostics answer EPERM", AF_INET, EPERM, false},
    {"IPv6, diagnostics, established", AF_INET6, 0, false},
    {"IPv6, diagnostics, peer half-closed", AF_INET6, 0, true},
    {"IPv6, diagnostics answer ENOENT, established", AF_INET6, ENOENT, false},
    {"IPv6, diagnostics answer ENOENT, peer half-closed", AF_INET6, ENOENT, true},
};

TEST(PeerIdentity, OwnPeerIsRecognisedTable) {
  for (const Row& r : kOwnPeerRows) {
    SCOPED_TRACE(r.name);
    if (!FamilyUsable(r.family)) {
      std::printf("skipped row without loopback in this family: %s\n", r.name);
      continue;
    }
    LoopbackListener listener;
    ASSERT_TRUE(listener.Open(r.family));
    Fd client(::socket(r.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&listener.address), listener.length),
              0);
    ASSERT_EQ(::send(client.get(), "hello", 5, MSG_NOSIGNAL), 5);
    Fd accepted(listener.Accept());
    ASSERT_GE(accepted.get(), 0);
    if (r.halfClosed) {
      ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0);
      ASSERT_TRUE(WaitForPeerHalfClose(accepted.get()));
    }
    ScopedForcedDiagError forced(r.forcedDiagError);
    EXPECT_TRUE(IsPeerSameUser(accepted.get()));
  }
}

TEST(PeerIdentity, PeerThatIsGoneIsNotRecognised) {
  for (int forced : {0, ENOENT}) {
    SCOPED_TRACE(forced == 0 ? "diagnostics" : "text tables");
    LoopbackListener listener;
    ASSERT_TRUE(listener.Open(AF_INET));
    Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&listener.address), listener.length),
              0);
    Fd accepted(listener.Accept());
    ASSERT_GE(accepted.get(), 0);
    // A reset frees the peer's socket at once.
    linger hard{1, 0};
    ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    client.reset();
    char c;
    pollfd p{accepted.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    EXPECT_LE(::recv(accepted.get(), &c, 1, 0), 0);
    ScopedForcedDiagError force(forced);
    EXPECT_FALSE(IsPeerSameUser(accepted.get()));
  }
}

// A peer run as the unprivileged user "nobody": connects, sends a byte,
// optionally half-closes, then waits until this side closes.
TEST(PeerIdentity, PeerOfAnotherUserIsNotRecognisedTable) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "running a peer as another user needs root; run the tests as root to cover this";
  }
  enum Ending { kStaysOpen, kHalfCloses, kCloses };
  struct OtherRow {
    const char* name;
    int family;
    int forcedDiagError;
    Ending ending;
  };
  // A peer that closes its socket outright leaves it to the kernel, which
  // reports such a socket as owned by root: it must not pass for root's own.
  const std::vector<OtherRow> rows = {
      {"IPv4, diagnostics", AF_INET, 0, kStaysOpen},
      {"IPv4, diagnostics, peer half-closed", AF_INET, 0, kHalfCloses},
      {"IPv4, diagnostics, peer closed its socket", AF_INET, 0, kCloses},
      {"IPv4, diagnostics answer ENOENT", AF_INET, ENOENT, kStaysOpen},
      {"IPv4, diagnostics answer ENOENT, peer half-closed", AF_INET, ENOENT, kHalfCloses},
      {"IPv4, diagnostics answer ENOENT, peer closed its socket", AF_INET, ENOENT, kCloses},
      {"IPv6, diagnostics", AF_INET6, 0, kStaysOpen},
      {"IPv6, diagnostics, peer closed its socket", AF_INET6, 0, kCloses},
      {"IPv6, diagnostics answer ENOENT", AF_INET6, ENOENT, kStaysOpen},
  };
  for (const OtherRow& r : rows) {
    SCOPED_TRACE(r.name);
    if (!FamilyUsable(r.family)) continue;
    LoopbackListener listener;
    ASSERT_TRUE(listener.Open(r.family));
    const std::string script =
        std::string("import socket\n") + "s = socket.create_connection(('" + listener.host() + "', " +
        std::to_string(listener.port()) +
        "), timeout=20)\n"
        "s.sendall(b'x')\n" +
        (r.ending == kHalfCloses ? "s.shutdown(socket.SHUT_WR)\n" : "") +
        (r.ending == kCloses ? "s.close()\n" : "try:\n    s.recv(1)\nexcept OSError:\n    pass\n");
    const std::string cmd =
        "timeout 30 setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c \"" + script +
        "\"";
    FILE* peer = ::popen(cmd.c_str(), "r");
    ASSERT_NE(peer, nullptr);
    Fd accepted(listener.Accept());
    ASSERT_GE(accepted.get(), 0);
    if (r.ending != kStaysOpen) {
      ASSERT_TRUE(WaitForPeerHalfClose(accepted.get()));
    } else {
      char c;
      pollfd p{accepted.get(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 20000), 1);
      ASSERT_EQ(::recv(accepted.get(), &c, 1, 0), 1);
    }
    {
      ScopedForcedDiagError forced(r.forcedDiagError);
      EXPECT_FALSE(IsPeerSameUser(accepted.get()));
    }
    if (r.ending == kCloses) {
      // Once its close is acknowledged the kernel keeps the peer's socket
      // on its own, reported as root's: still not this (root) user's peer.
      ASSERT_TRUE(WaitForPeerSocketState(accepted.get(), "fin-wait-2"));
      ScopedForcedDiagError forced(r.forcedDiagError);
      EXPECT_FALSE(IsPeerSameUser(accepted.get()));
    }
    accepted.reset();
    ::pclose(peer);
  }
}

// ---- who holds a port ----

TEST(PortHolder, NobodyHoldsAFreePort) {
  LoopbackListener bound;
  ASSERT_TRUE(bound.Open(AF_INET, false));
  EXPECT_EQ(FindPortHolder(bound.port()), std::nullopt);
}

TEST(PortHolder, OwnListenerIsThisUserAndThisProgram) {
  LoopbackListener l;
  ASSERT_TRUE(l.Open(AF_INET));
  const std::optional<cv::platform::PortHolder> holder = FindPortHolder(l.port());
  ASSERT_TRUE(holder.has_value());
  EXPECT_TRUE(holder->sameUser);
  EXPECT_EQ(holder->uid, ::geteuid());
  EXPECT_EQ(holder->pid, ::getpid());
  EXPECT_FALSE(holder->program.empty());
}

TEST(PortHolder, ListenerOfAnotherUserTable) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "running a listener as another user needs root; run the tests as root to cover this";
  }
  const struct {
    const char* name;
    const char* address;
  } rows[] = {
      {"on the loopback address", "127.0.0.1"},
      {"on every IPv4 address", "0.0.0.0"},
      {"on every address, IPv6 socket", "::"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    cvtest::ChildListener child;
    ASSERT_TRUE(child.Start(r.address, 0, true));
    const std::optional<cv::platform::PortHolder> holder = FindPortHolder(child.port());
    ASSERT_TRUE(holder.has_value());
    EXPECT_FALSE(holder->sameUser);
    EXPECT_EQ(holder->uid, 65534u);
    EXPECT_EQ(holder->userName, "nobody");
    EXPECT_EQ(holder->program, "python3");
    EXPECT_EQ(holder->pid, child.pid());
  }
}

}  // namespace
