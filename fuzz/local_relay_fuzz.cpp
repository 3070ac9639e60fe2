// The hello and request handling of the local game service on arbitrary
// bytes: they reach HandleClient through a socket pair, as a game's frames
// would, while a second thread reads every reply. The account-server session
// behind the service is never connected, so every relayed request fails at
// once, which is the failure path the handler must turn into a reply.
//
// Input: the first byte chooses whether the player is signed in (bit 0) and
// whether a valid hello is put in front of the rest (bit 1), so the fuzzer
// reaches the request loop without having to discover a hello first.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "client/server_client.h"
#include "ipc/local_ipc_server.h"
#include "net/framed_connection.h"
#include "net/operations.h"

namespace {

// Keeps every iteration quick; frames longer than this are still announced
// (and refused or cut short), just never delivered whole.
constexpr size_t kMaxInput = 64 * 1024;

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "local_relay: %s\n", what);
    std::abort();
  }
}

std::string FrameBytes(std::uint16_t opcode, const std::string& payload) {
  std::string bytes(cv::kFrameHeaderSize, '\0');
  const auto n = static_cast<std::uint32_t>(payload.size());
  bytes[0] = static_cast<char>(n >> 24);
  bytes[1] = static_cast<char>(n >> 16);
  bytes[2] = static_cast<char>(n >> 8);
  bytes[3] = static_cast<char>(n);
  bytes[4] = static_cast<char>(opcode >> 8);
  bytes[5] = static_cast<char>(opcode);
  bytes[7] = 1;
  return bytes + payload;
}

// The service and its never-connected session, made once per process and
// left running until the process ends.
struct Service {
  cv::ServerClient client;
  cv::LocalIpcServer server{0};
  Service() {
    server.SetCatalogSlugs({"demo", "other"});
    server.SetRequestGameCheck([](const std::string& slug) {
      return slug == "other" ? std::string("close the other game first") : "";
    });
    Check(server.Start(client), "the service did not start");
  }
};

Service& TheService() {
  static Service* service = new Service;  // lives until the process ends
  return *service;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Service& service = TheService();
  const std::uint8_t flags = data[0];
  service.server.SetSignedIn((flags & 1) != 0);
  std::string input;
  if (flags & 2) input = FrameBytes(cv::Wire(cv::Op::Hello), R"({"request_game":"demo"})");
  input.append(reinterpret_cast<const char*>(data + 1), std::min(size - 1, kMaxInput));

  int fds[2];
  Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair failed");

  // The game's side: sends the input, then reads replies until the service
  // closes the connection. Every reply must be one well-formed JSON object.
  size_t replies = 0;
  std::string token;
  std::thread game([&] {
    const char* p = input.data();
    size_t left = input.size();
    while (left > 0) {
      ssize_t n = ::send(fds[1], p, left, MSG_NOSIGNAL);
      if (n <= 0) break;  // the service closed early, which it may
      p += n;
      left -= static_cast<size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
    cv::FramedConnection reader(static_cast<cv::platform::SocketHandle>(fds[1]));
    while (std::optional<cv::Frame> reply = reader.ReadFrame()) {
      const cv::Json value = cv::ParseJsonPayload(reply->payload);
      Check(value.is_object(), "a reply is not a JSON object");
      Check(reply->version == 1, "a reply is not version 1");
      if (replies == 0 && reply->opcode == cv::Wire(cv::Op::HelloReply))
        token = cv::JsonMember(value, "token", "");
      ++replies;
    }
  });

  service.server.Serve(cv::FramedConnection(static_cast<cv::platform::SocketHandle>(fds[0])));
  game.join();
  Check(replies <= input.size() / cv::kFrameHeaderSize, "more replies than frames");
  // No launch token outlives the connection it was issued for.
  Check(!service.server.IsTokenRegistered(token), "the connection's own token outlived it");
  return 0;
}
