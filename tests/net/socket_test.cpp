// Connecting, listening and accepting on loopback.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include "net/framed_connection.h"
#include "support/test_util.h"

extern char** environ;

namespace {

int CountOpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

// A raw listening socket of `family` on its loopback address; port 0 picks one.
int RawListen(int family, uint16_t port, uint16_t* bound) {
  int fd = socket(family, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    len = sizeof *a;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *bound = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

TEST(Connect, RefusedPortAndUnknownNameFailAndStayClosed) {
  uint16_t port = 0;
  int fd = RawListen(AF_INET, 0, &port);
  ASSERT_GE(fd, 0);
  close(fd);  // nothing listens there now
  cv::FramedConnection c;
  EXPECT_FALSE(c.Connect("127.0.0.1", port));
  EXPECT_FALSE(c.IsOpen());
  EXPECT_FALSE(c.Connect("no-such-host.invalid", 30000));
  EXPECT_FALSE(c.IsOpen());
}

TEST(Connect, ReconnectClosesThePreviousConnection) {
  uint16_t port = 0;
  int fd = RawListen(AF_INET, 0, &port);
  ASSERT_GE(fd, 0);
  cv::FramedConnection c;
  ASSERT_TRUE(c.Connect("127.0.0.1", port));
  int first = accept(fd, nullptr, nullptr);
  ASSERT_TRUE(c.Connect("127.0.0.1", port));
  int second = accept(fd, nullptr, nullptr);
  char b;
  EXPECT_EQ(recv(first, &b, 1, 0), 0);  // the first one was closed
  close(first);
  close(second);
  close(fd);
}

// The name "dualstack.cv.test" with two addresses (::1 and 127.0.0.1) is
// given to the resolver by a hosts file read through nss_wrapper, in a child
// run of this test program. The child listens only on the family of the
// second address the resolver returns, so the first address refuses.
constexpr const char* kDualName = "dualstack.cv.test";

TEST(ConnectMultiAddress, FirstAddressRefusesNextOneIsUsed) {
  if (std::getenv("CV_DUALSTACK_CHILD") == nullptr) {
    cvtest::TempDir dir;
    const std::string hosts = (dir.path() / "hosts").string();
    ASSERT_TRUE(
        cvtest::WriteFileText(hosts, std::string("::1 ") + kDualName + "\n127.0.0.1 " + kDualName + "\n"));
    std::vector<std::string> env;
    // Only the first ASAN_OPTIONS of an environment counts, so the one of
    // the test run is extended rather than followed by a second.
    std::string asanOptions = "verify_asan_link_order=0:detect_leaks=1";
    // nss_wrapper's own locking (and its unload at exit) upsets the thread
    // checker; only those frames are silenced.
    const std::string suppressions = (dir.path() / "tsan.supp").string();
    ASSERT_TRUE(cvtest::WriteFileText(
        suppressions, "mutex:libnss_wrapper.so\nmutex:_dl_call_fini\ncalled_from_lib:libnss_wrapper.so\n"));
    std::string tsanOptions = "suppressions=" + suppressions;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0) {
        asanOptions = std::string(*e + 13) + ":verify_asan_link_order=0";
      } else if (std::strncmp(*e, "TSAN_OPTIONS=", 13) == 0) {
        tsanOptions = std::string(*e + 13) + ":" + tsanOptions;
      } else {
        env.emplace_back(*e);
      }
    }
    env.push_back("CV_DUALSTACK_CHILD=1");
    env.push_back("NSS_WRAPPER_HOSTS=" + hosts);
    env.push_back("LD_PRELOAD=libnss_wrapper.so");
    // Sanitizer runtimes must otherwise come first in the library list.
    env.push_back("ASAN_OPTIONS=" + asanOptions);
    env.push_back("TSAN_OPTIONS=" + tsanOptions);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=ConnectMultiAddress.*";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    bool ended =
        cvtest::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60));
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child run failed (its output is above)";
    return;
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  ASSERT_EQ(getaddrinfo(kDualName, "1", &hints, &list), 0)
      << "libnss-wrapper is needed (scripts/bootstrap.sh)";
  std::vector<int> families;
  for (addrinfo* a = list; a; a = a->ai_next) families.push_back(a->ai_family);
  freeaddrinfo(list);
  ASSERT_EQ(families.size(), 2u);
  ASSERT_NE(families[0], families[1]);

  // Listen on the second family, on a port that the first family's address
  // does not serve.
  uint16_t port = 0;
  int fd = RawListen(families[1], 0, &port);
  ASSERT_GE(fd, 0);
  uint16_t unused = 0;
  int probe = RawListen(families[0], port, &unused);
  ASSERT_GE(probe, 0) << "the port is taken on the first family";
  close(probe);

  auto accepted = std::async(std::launch::async, [&] {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int c = accept(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    if (c >= 0) close(c);
    return static_cast<int>(peer.ss_family);
  });
  cv::FramedConnection c;
  EXPECT_TRUE(c.Connect(kDualName, port));
  EXPECT_EQ(accepted.get(), families[1]);
  close(fd);
}

class ListenRefused : public ::testing::TestWithParam<const char*> {};

TEST_P(ListenRefused, NonDottedIpv4LeavesNothingOpen) {
  cv::Listener l;
  const int before = CountOpenFds();
  EXPECT_FALSE(cv::Listen(l, GetParam(), 0, 4)) << GetParam();
  EXPECT_FALSE(l.IsOpen()) << GetParam();
  EXPECT_EQ(CountOpenFds(), before) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Addresses, ListenRefused,
                         ::testing::Values("localhost", "::1", "", "127.0.0.256", "127.0.0", "not an address",
                                           "127.0.0.1 "));

TEST(Listen, BindFailureLeavesTheListenerClosed) {
  cv::Listener first;
  ASSERT_TRUE(cv::Listen(first, "127.0.0.1", 0, 4));
  const uint16_t port = first.LocalPort();
  ASSERT_NE(port, 0);
  cv::Listener second;
  const int before = CountOpenFds();
  EXPECT_FALSE(cv::Listen(second, "127.0.0.1", port, 4));
  EXPECT_FALSE(second.IsOpen());
  EXPECT_EQ(CountOpenFds(), before);
}

TEST(Accept, AcceptedConnectionCarriesFramesBothWays) {
  cv::Listener l;
  ASSERT_TRUE(cv::Listen(l, "127.0.0.1", 0, 4));
  auto server = std::async(std::launch::async, [&] {
    auto conn = cv::Accept(l);
    if (!conn) return std::string("no connection");
    if (conn->HasTls()) return std::string("unexpected TLS");
    auto f = conn->ReadFrame();
    if (!f) return std::string("no frame");
    auto reply = cv::MakeJsonFrame(2, cv::Json{{"echo", cv::ParseJsonPayload(f->payload)}});
    return reply && conn->WriteFrame(*reply) ? std::string("ok") : std::string("write failed");
  });
  cv::FramedConnection c;
  ASSERT_TRUE(c.Connect("127.0.0.1", l.LocalPort()));
  ASSERT_TRUE(c.WriteFrame(*cv::MakeJsonFrame(1, cv::Json{{"game", "x"}})));
  auto reply = c.ReadFrame();
  EXPECT_EQ(server.get(), "ok");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->payload, R"({"echo":{"game":"x"}})");
}

// Both ends the launcher makes send each write at once: with Nagle's
// algorithm a reply written while the peer still owed an acknowledgement
// would wait for it (tens of milliseconds on loopback).
TEST(Accept, ConnectedAndAcceptedSocketsSendWithoutDelay) {
  cv::Listener l;
  ASSERT_TRUE(cv::Listen(l, "127.0.0.1", 0, 4));
  auto accepted = std::async(std::launch::async, [&] { return cv::Accept(l); });
  cv::FramedConnection c;
  ASSERT_TRUE(c.Connect("127.0.0.1", l.LocalPort()));
  std::optional<cv::FramedConnection> s = accepted.get();
  ASSERT_TRUE(s.has_value());
  for (const cv::FramedConnection* end : {&c, &*s}) {
    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    ASSERT_EQ(getsockopt(static_cast<int>(end->socket()), IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    EXPECT_NE(noDelay, 0) << (end == &c ? "connected end" : "accepted end");
  }
}

TEST(Accept, ClosingTheListenerReleasesABlockedAccept) {
  cv::Listener l;
  ASSERT_TRUE(cv::Listen(l, "127.0.0.1", 0, 4));
  std::atomic<bool> returned{false};
  std::atomic<bool> gotConnection{false};
  std::thread t([&] {
    auto c = cv::Accept(l);
    gotConnection = c.has_value();
    returned = true;
  });
  // Either order passes (a closed listener makes Accept return nothing at
  // once); the pause only makes the blocked case the likely one.
  cvtest::WaitFor([] { return false; }, std::chrono::milliseconds(100));
  l.Close();
  bool released = cvtest::WaitFor([&] { return returned.load(); }, std::chrono::seconds(10));
  if (!released) {
    t.detach();  // stuck in accept: leave it rather than hang the run
    FAIL() << "Accept stayed blocked after Close";
  }
  t.join();
  EXPECT_FALSE(gotConnection.load());
  EXPECT_FALSE(cv::Accept(l).has_value());  // not listening any more
}

TEST(NetworkStartup, SucceedsAndStaysStarted) {
  EXPECT_TRUE(cv::NetworkStartup());
  EXPECT_TRUE(cv::NetworkStartup());
}

}  // namespace
