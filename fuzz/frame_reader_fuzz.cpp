// The frame reader over an arbitrary byte stream: the bytes go through a
// socket pair into a FramedConnection, which reads frames until it fails.
// Every frame read must match the header and payload an independent walk of
// the bytes finds, and writing the frames back must give the same bytes.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "net/framed_connection.h"

namespace {

// A socket buffer always takes this much in one write, so the whole input is
// written before the reader starts.
constexpr size_t kMaxInput = 64 * 1024;

std::uint32_t BigEndian(const std::uint8_t* p, int width) {
  std::uint32_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "frame_reader: %s\n", what);
    std::abort();
  }
}

bool WriteAll(int fd, const std::uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size > kMaxInput) size = kMaxInput;

  // The frames an independent reading of the bytes expects.
  std::vector<cv::Frame> expected;
  size_t consumed = 0;
  while (size - consumed >= cv::kFrameHeaderSize) {
    const std::uint8_t* h = data + consumed;
    const std::uint32_t length = BigEndian(h, 4);
    if (length > cv::kMaxFramePayload || size - consumed - cv::kFrameHeaderSize < length) break;
    cv::Frame f;
    f.opcode = static_cast<std::uint16_t>(BigEndian(h + 4, 2));
    f.version = static_cast<std::uint16_t>(BigEndian(h + 6, 2));
    f.payload.assign(reinterpret_cast<const char*>(h + cv::kFrameHeaderSize), length);
    expected.push_back(std::move(f));
    consumed += cv::kFrameHeaderSize + length;
  }

  int fds[2];
  Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair failed");
  Check(WriteAll(fds[1], data, size), "could not feed the input");
  ::shutdown(fds[1], SHUT_WR);

  // The frames written back are collected as they arrive: many small frames
  // take far more socket buffer than their bytes, and an unread buffer would
  // block the writer.
  std::string echoed;
  std::thread collector([&echoed, fd = fds[1]] {
    char buffer[4096];
    while (true) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      echoed.append(buffer, static_cast<size_t>(n));
    }
  });

  cv::FramedConnection connection(static_cast<cv::platform::SocketHandle>(fds[0]));
  size_t read = 0;
  while (std::optional<cv::Frame> frame = connection.ReadFrame()) {
    Check(read < expected.size(), "more frames read than the bytes hold");
    const cv::Frame& want = expected[read];
    Check(frame->opcode == want.opcode, "opcode differs");
    Check(frame->version == want.version, "version differs");
    Check(frame->payload == want.payload, "payload differs");
    // Whatever was read can be sent again, byte for byte.
    Check(connection.WriteFrame(*frame), "a frame that was read could not be written");
    ++read;
  }
  Check(read == expected.size(), "fewer frames read than the bytes hold");
  Check(connection.IsOpen(), "a failed read closed the connection");
  connection.Close();
  collector.join();
  ::close(fds[1]);
  Check(echoed == std::string(reinterpret_cast<const char*>(data), consumed),
        "written frames differ from the input");
  return 0;
}
