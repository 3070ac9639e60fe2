// A peer that announces a large payload and then sends almost nothing must
// not make the reader hold the announced size in memory: the local service
// reads many such connections at once.

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/framed_connection.h"
#include "support/test_util.h"

namespace {

// Resident memory of this process in bytes, from /proc.
std::uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

std::string Header(std::uint32_t length, std::uint16_t opcode) {
  const unsigned char h[8] = {static_cast<unsigned char>(length >> 24),
                              static_cast<unsigned char>(length >> 16),
                              static_cast<unsigned char>(length >> 8),
                              static_cast<unsigned char>(length),
                              static_cast<unsigned char>(opcode >> 8),
                              static_cast<unsigned char>(opcode),
                              0,
                              1};
  return std::string(reinterpret_cast<const char*>(h), sizeof h);
}

TEST(FrameMemory, AnnouncedButUnsentPayloadsHoldLittleMemory) {
  constexpr int kReaders = 8;
  struct Reader {
    int peer = -1;
    int local = -1;
    std::thread thread;
    bool failed = false;
  };
  std::vector<Reader> readers(kReaders);
  const std::uint64_t before = ResidentBytes();
  for (Reader& r : readers) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    r.local = fds[0];
    r.peer = fds[1];
    const std::string bytes = Header(cv::kMaxFramePayload, 30) + "{";
    ASSERT_EQ(send(r.peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    r.thread = std::thread([&r] {
      cv::FramedConnection connection(static_cast<cv::platform::SocketHandle>(r.local));
      r.failed = !connection.ReadFrame().has_value();
    });
  }
  // Every reader has taken the header and the one byte and now waits for
  // the rest of its payload.
  for (Reader& r : readers) {
    EXPECT_TRUE(cvtest::WaitFor([&] {
      int pending = -1;
      return ioctl(r.local, FIONREAD, &pending) == 0 && pending == 0;
    }));
  }
  const std::uint64_t during = ResidentBytes();
  for (Reader& r : readers) close(r.peer);
  for (Reader& r : readers) {
    r.thread.join();
    EXPECT_TRUE(r.failed) << "a payload cut short must fail the read";
  }
  // Holding the announced sizes would take 128 MiB here.
  const std::uint64_t grown = during > before ? during - before : 0;
  EXPECT_LT(grown, 32u * 1024u * 1024u) << "resident memory grew by " << grown << " bytes";
}

}  // namespace
