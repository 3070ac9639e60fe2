#include "net/framed_connection.h"

#include <mbedtls/ssl.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "net/tls_client.h"

namespace cv {

namespace {

void PutBigEndian(unsigned char* out, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<unsigned char>(value & 0xFF);
    value >>= 8;
  }
}

std::uint32_t GetBigEndian(const unsigned char* in, int width) {
  std::uint32_t value = 0;
  for (int i = 0; i < width; ++i) value = (value << 8) | in[i];
  return value;
}

}  // namespace

ReceiveBuffer::ReceiveBuffer() : bytes_(new unsigned char[kCapacity]) {}

long ReceiveBuffer::Receive(platform::SocketHandle socket, void* out, std::size_t count) {
  if (count == 0) return 0;
  if (begin_ == end_) {
    begin_ = end_ = 0;
    if (count >= kCapacity) return platform::SocketRecv(socket, out, count);
    const long n = platform::SocketRecv(socket, bytes_.get(), kCapacity);
    if (n <= 0) return n;
    end_ = static_cast<std::size_t>(n);
  }
  const std::size_t step = std::min(count, end_ - begin_);
  std::copy_n(bytes_.get() + begin_, step, static_cast<unsigned char*>(out));
  begin_ += step;
  return static_cast<long>(step);
}

FramedConnection::FramedConnection() = default;

FramedConnection::FramedConnection(platform::SocketHandle connected) : socket_(connected) {}

FramedConnection::~FramedConnection() { Close(); }

FramedConnection::FramedConnection(FramedConnection&& other) noexcept
    : socket_(std::exchange(other.socket_, platform::kInvalidSocket)),
      received_(std::move(other.received_)),
      tls_(std::move(other.tls_)) {}

FramedConnection& FramedConnection::operator=(FramedConnection&& other) noexcept {
  if (this != &other) {
    Close();
    socket_ = std::exchange(other.socket_, platform::kInvalidSocket);
    received_ = std::move(other.received_);
    tls_ = std::move(other.tls_);
  }
  return *this;
}

bool FramedConnection::Connect(const std::string& host, std::uint16_t port,
                               const ConnectionTimeouts& limits) {
  Close();
  socket_ = platform::ConnectTcp(host, port, limits.connect);
  if (IsOpen() && limits.transfer > std::chrono::milliseconds::zero() &&
      !platform::SetSocketTimeouts(socket_, limits.transfer)) {
    // An unbounded socket where a bound was asked for would hang its owner.
    Close();
  }
  return IsOpen();
}

void FramedConnection::Close() {
  if (tls_) {
    // Best effort: the peer may already be gone.
    (void)mbedtls_ssl_close_notify(&tls_->ssl);
    tls_.reset();
  }
  received_.reset();
  if (IsOpen()) {
    platform::CloseSocket(socket_);
    socket_ = platform::kInvalidSocket;
  }
}

ReceiveBuffer& FramedConnection::Received() {
  if (!received_) received_ = std::make_unique<ReceiveBuffer>();
  return *received_;
}

bool FramedConnection::ReadExact(void* buffer, std::size_t count) {
  if (!IsOpen()) return false;
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    if (tls_) {
      int n = mbedtls_ssl_read(&tls_->ssl, out + done, count - done);
      if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    } else {
      long n = Received().Receive(socket_, out + done, count - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
  }
  return true;
}

bool FramedConnection::WriteExact(const void* bytes, std::size_t count) {
  if (!IsOpen()) return false;
  const auto* in = static_cast<const unsigned char*>(bytes);
  std::size_t done = 0;
  while (done < count) {
    if (tls_) {
      int n = mbedtls_ssl_write(&tls_->ssl, in + done, count - done);
      if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    } else {
      long n = platform::SocketSend(socket_, in + done, count - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
  }
  return true;
}

std::optional<Frame> FramedConnection::ReadFrame(std::uint32_t maxPayload) {
  if (!IsOpen()) return std::nullopt;
  unsigned char header[kFrameHeaderSize];
  if (!ReadExact(header, sizeof header)) return std::nullopt;
  const std::uint32_t length = GetBigEndian(header, 4);
  Frame frame;
  frame.opcode = static_cast<std::uint16_t>(GetBigEndian(header + 4, 2));
  frame.version = static_cast<std::uint16_t>(GetBigEndian(header + 6, 2));
  if (length > kMaxFramePayload || length > maxPayload) return std::nullopt;
  // The buffer grows with the bytes that actually arrive, so a peer that
  // announces a large payload and then sends little or nothing holds little
  // memory.
  constexpr std::size_t kReadChunk = 64 * 1024;
  while (frame.payload.size() < length) {
    const std::size_t have = frame.payload.size();
    const std::size_t step = std::min<std::size_t>(kReadChunk, length - have);
    frame.payload.resize(have + step);
    if (!ReadExact(frame.payload.data() + have, step)) return std::nullopt;
  }
  return frame;
}

bool FramedConnection::WriteFrame(const Frame& frame) {
  if (frame.payload.size() > kMaxFramePayload) return false;
  // The header leaves together with the start of the payload, in one send
  // (one TLS record): written apart, each would be a segment of its own, and
  // the peer would wake for the header only to wait for the rest. A small
  // frame, the usual request or reply, goes out whole in that one send.
  constexpr std::size_t kFirstWrite = 16 * 1024;  // one TLS record's plaintext
  unsigned char first[kFirstWrite];
  PutBigEndian(first, frame.payload.size(), 4);
  PutBigEndian(first + 4, frame.opcode, 2);
  PutBigEndian(first + 6, frame.version, 2);
  const std::size_t head = std::min(frame.payload.size(), kFirstWrite - kFrameHeaderSize);
  std::copy_n(frame.payload.data(), head, first + kFrameHeaderSize);
  if (!WriteExact(first, kFrameHeaderSize + head)) return false;
  if (head == frame.payload.size()) return true;
  return WriteExact(frame.payload.data() + head, frame.payload.size() - head);
}

Listener::~Listener() { Close(); }

std::uint16_t Listener::LocalPort() const { return platform::SocketLocalPort(socket_.load()); }

void Listener::Close() {
  platform::SocketHandle s = socket_.exchange(platform::kInvalidSocket);
  if (s == platform::kInvalidSocket) return;
  // Closing alone does not wake a thread blocked in accept on every system;
  // shutting the socket down first does.
  platform::ShutdownSocket(s);
  platform::CloseSocket(s);
}

bool Listen(Listener& listener, const std::string& address, std::uint16_t port, int backlog) {
  listener.Close();
  platform::SocketHandle s = platform::ListenTcp4(address, port, backlog);
  if (s == platform::kInvalidSocket) return false;
  listener.socket_.store(s);
  return true;
}

std::optional<FramedConnection> Accept(Listener& listener) {
  platform::SocketHandle s = listener.socket_.load();
  if (s == platform::kInvalidSocket) return std::nullopt;
  platform::SocketHandle peer = platform::AcceptSocket(s);
  if (peer == platform::kInvalidSocket) return std::nullopt;
  return FramedConnection(peer);
}

bool NetworkStartup() {
  static std::atomic<bool> started{false};
  if (started.load()) return true;
  if (!platform::SocketStartup()) return false;
  started.store(true);
  return true;
}

std::optional<std::string> SerializeJson(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception&) {
    // type_error 316: a string that is not valid UTF-8.
    return std::nullopt;
  }
}

std::optional<Frame> MakeJsonFrame(std::uint16_t opcode, const Json& value) {
  std::optional<std::string> text = SerializeJson(value);
  if (!text) return std::nullopt;
  Frame frame;
  frame.opcode = opcode;
  frame.version = 1;
  frame.payload = std::move(*text);
  return frame;
}

namespace {

// Whether the brackets outside strings ever open more than kMaxJsonDepth
// levels. Only nesting is judged here; the parser judges everything else.
bool NestsTooDeep(const std::string& text) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

Json ParseJsonPayload(const std::string& payload) {
  // The parser is more lenient than a payload may be in two ways: it takes a
  // NUL byte (which no JSON text holds) as the end of its input, accepting
  // whatever follows, and it skips a leading UTF-8 byte-order mark, which is
  // not whitespace.
  static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (payload.find('\0') != std::string::npos || std::string_view(payload).substr(0, 3) == kByteOrderMark ||
      NestsTooDeep(payload))
    return Json(Json::value_t::discarded);
  return Json::parse(payload, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
}

}  // namespace cv
