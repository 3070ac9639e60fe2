// Frames over plain TCP, checked against a peer written with raw POSIX
// sockets so that the framing code is never tested against itself.
#include "net/framed_connection.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/test_util.h"

namespace {

using cv::Frame;
using cv::FramedConnection;

// A loopback listener made with raw sockets; Accept hands over one peer fd.
class RawListener {
 public:
  // Port 0, left by the zeroed address, asks the system for a free port, so tests running at the
  // same time do not collide. getsockname then reads back which one was given, for port() to
  // report.
  RawListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // Listening starts in the constructor, so a client may connect before Accept is called; the
    // connection then waits in the backlog.
    listen(fd_, 4);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~RawListener() { close(fd_); }
  uint16_t port() const { return port_; }
  // Blocks until a client connects. The caller owns the returned descriptor and must close it,
  // since the destructor closes just the listening socket.
  int Accept() {
    int fd = accept(fd_, nullptr, nullptr);
    int one = 1;
    // Without this, small sends could be held back and merged into one segment, which would undo
    // the piecewise sending of the FrameReadChunked cases.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// send may take only part of the bytes, so the loop goes on from where the last call stopped.
// MSG_NOSIGNAL turns a write to a closed connection into a false return instead of a SIGPIPE that
// would end the test program. Empty input sends nothing and counts as success.
bool SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Everything the peer sends until it closes.
std::string RecvUntilClosed(int fd) {
  std::string all;
  char buf[65536];
  while (true) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // Zero means the other side closed and a negative value means an error. Both end the loop, so
    // the result is whatever had arrived by then and callers must check its size or content.
    if (n <= 0) return all;
    all.append(buf, static_cast<size_t>(n));
  }
}

// Lays out the eight header bytes by hand, most significant byte first: four of length, two of
// opcode, two of version. Header(10, 1, 1) gives 00 00 00 0a 00 01 00 01.
std::string Header(uint32_t length, uint16_t opcode, uint16_t version) {
  unsigned char h[8] = {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
                        static_cast<unsigned char>(length >> 8),  static_cast<unsigned char>(length),
                        static_cast<unsigned char>(opcode >> 8),  static_cast<unsigned char>(opcode),
                        static_cast<unsigned char>(version >> 8), static_cast<unsigned char>(version)};
  // The length is passed because the header usually contains zero bytes, at which a plain C string
  // would end.
  return std::string(reinterpret_cast<char*>(h), 8);
}

// A connected pair: `conn` is the framed side, `peer` the raw fd.
struct Pair {
  RawListener listener;
  FramedConnection conn;
  int peer = -1;
  Pair() {
    // accept blocks, so it runs on a thread of its own while this one connects; get() then waits
    // for the descriptor.
    auto accepted = std::async(std::launch::async, [&] { return listener.Accept(); });
    EXPECT_TRUE(conn.Connect("127.0.0.1", listener.port()));
    peer = accepted.get();
  }
  ~Pair() {
    if (peer >= 0) close(peer);
  }
  void ClosePeer() {
    close(peer);
    // Marks the descriptor as closed, so the destructor does not close the same number again after
    // the system may have given it to something else.
    peer = -1;
  }
};

TEST(FrameWrite, ExactlyTheLimitIsSentWithItsHeader) {
  Pair p;
  Frame f;
  f.opcode = 0x1234;
  f.payload.assign(cv::kMaxFramePayload, 'x');
  // Different first and last bytes make a payload that is shifted by a byte, or has lost an end,
  // compare unequal; a run of equal letters would hide a shift.
  f.payload.front() = 'a';
  f.payload.back() = 'z';
  // The peer must read while the frame is being written: a payload this large can fill the socket
  // buffers, and WriteFrame would then wait for ever for room.
  auto received = std::async(std::launch::async, [&] { return RecvUntilClosed(p.peer); });
  ASSERT_TRUE(p.conn.WriteFrame(f));
  // RecvUntilClosed returns at the end of the stream, so the connection has to be closed before
  // received.get() is called, or the test would hang.
  p.conn.Close();
  std::string bytes = received.get();
  ASSERT_EQ(bytes.size(), 8u + cv::kMaxFramePayload);
  EXPECT_EQ(bytes.substr(0, 8), Header(cv::kMaxFramePayload, 0x1234, 1));
  EXPECT_EQ(bytes.substr(8), f.payload);
}

// The header leaves with the start of the payload in one send; payloads
// around the size of that first send, and well past it, arrive whole and in
// order behind their header.
class FrameWriteSizes : public ::testing::TestWithParam<size_t> {};

TEST_P(FrameWriteSizes, HeaderAndPayloadArriveIntact) {
  Pair p;
  Frame f;
  f.opcode = 0x0102;
  // Differs from the version 1 that a Frame has when none is set, so a writer that ignored the
  // field would be caught.
  f.version = 7;
  f.payload.resize(GetParam());
  // The period of 23 does not divide a power of two, so a block that is lost, repeated or swapped
  // breaks the pattern. At offset 16384 the remainder is 8, so the byte there is 'i' and not 'a'
  // as at the start.
  for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>('a' + i % 23);
  auto received = std::async(std::launch::async, [&] { return RecvUntilClosed(p.peer); });
  ASSERT_TRUE(p.conn.WriteFrame(f));
  p.conn.Close();
  const std::string bytes = received.get();
  ASSERT_EQ(bytes.size(), 8u + f.payload.size());
  EXPECT_EQ(bytes.substr(0, 8), Header(static_cast<uint32_t>(f.payload.size()), 0x0102, 7));
  // Compared as a truth value so that a failure does not print payloads of up to a mebibyte.
  EXPECT_TRUE(bytes.compare(8, std::string::npos, f.payload) == 0);
}

// With the 8 header bytes, 16 * 1024 - 9, - 8 and - 7 come to one byte under 16 KiB, exactly 16
// KiB and one byte over.
INSTANTIATE_TEST_SUITE_P(Sizes, FrameWriteSizes,
                         ::testing::Values(1, 2, 16 * 1024 - 9, 16 * 1024 - 8, 16 * 1024 - 7, 16 * 1024,
                                           3 * 16 * 1024 + 5, 1 << 20));

TEST(FrameWrite, OneByteOverTheLimitSendsNothing) {
  Pair p;
  Frame f;
  f.payload.assign(cv::kMaxFramePayload + 1, 'x');
  auto received = std::async(std::launch::async, [&] { return RecvUntilClosed(p.peer); });
  EXPECT_FALSE(p.conn.WriteFrame(f));
  p.conn.Close();
  // Not even the header may go out: a peer that had received it would wait for a payload that
  // never follows.
  EXPECT_EQ(received.get(), "");
}

TEST(FrameWrite, EmptyPayloadIsTheHeaderAlone) {
  Pair p;
  Frame f;
  f.opcode = 10;
  auto received = std::async(std::launch::async, [&] { return RecvUntilClosed(p.peer); });
  ASSERT_TRUE(p.conn.WriteFrame(f));
  p.conn.Close();
  EXPECT_EQ(received.get(), Header(0, 10, 1));
}

TEST(FrameRead, ExactlyTheLimitIsRead) {
  Pair p;
  std::string payload(cv::kMaxFramePayload, 'q');
  // One odd byte at a known place inside the uniform payload shows up any part that was read into
  // the wrong position.
  payload[12345] = '!';
  // Sent from a second thread because a payload of this size may not fit in the socket buffers
  // until ReadFrame starts to drain them.
  auto sent = std::async(std::launch::async,
                         [&] { return SendAll(p.peer, Header(cv::kMaxFramePayload, 31, 1) + payload); });
  auto f = p.conn.ReadFrame();
  ASSERT_TRUE(sent.get());
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->opcode, 31);
  EXPECT_EQ(f->payload, payload);
}

TEST(FrameRead, OverTheLimitFailsAfterTheHeader) {
  Pair p;
  // The peer keeps the connection open: the reader must give up on the
  // header alone rather than wait for the payload.
  ASSERT_TRUE(SendAll(p.peer, Header(cv::kMaxFramePayload + 1, 31, 1) + "abc"));
  EXPECT_FALSE(p.conn.ReadFrame().has_value());
}

// An empty payload is still a frame: ReadFrame returns a value, unlike a failed read. It is the
// JSON parser that rejects the empty text.
TEST(FrameRead, ZeroLengthGivesEmptyPayloadThatIsNotJson) {
  Pair p;
  ASSERT_TRUE(SendAll(p.peer, Header(0, 2, 1)));
  auto f = p.conn.ReadFrame();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->opcode, 2);
  EXPECT_TRUE(f->payload.empty());
  EXPECT_TRUE(cv::IsInvalidJson(cv::ParseJsonPayload(f->payload)));
}

// How the peer cuts one frame into sends.
struct Chunking {
  // Becomes part of the test's name through the generator below, so it may hold only letters,
  // digits and underscores and must be unique within its table.
  const char* name;
  std::vector<size_t> pieces;  // sizes of the sends; the rest goes in one last send
};

// Names the row in test listings.
void PrintTo(const Chunking& c, std::ostream* os) { *os << c.name; }

class FrameReadChunked : public ::testing::TestWithParam<Chunking> {};

TEST_P(FrameReadChunked, ReadsTheSameFrame) {
  Pair p;
  const std::string payload = R"({"hello":"world"})";
  const std::string wire = Header(static_cast<uint32_t>(payload.size()), 0xBEEF, 7) + payload;
  auto sent = std::async(std::launch::async, [&] {
    size_t at = 0;
    // The pieces may not add up to more than the frame, or substr would throw for a start beyond
    // the end. An empty list skips the loop and sends everything at once.
    for (size_t n : GetParam().pieces) {
      if (!SendAll(p.peer, wire.substr(at, n))) return false;
      at += n;
      // Spreads the pieces over separate segments; the reader is not
      // synchronised on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    return SendAll(p.peer, wire.substr(at));
  });
  auto f = p.conn.ReadFrame();
  ASSERT_TRUE(sent.get());
  ASSERT_TRUE(f.has_value()) << GetParam().name;
  EXPECT_EQ(f->opcode, 0xBEEF) << GetParam().name;
  EXPECT_EQ(f->version, 7) << GetParam().name;
  EXPECT_EQ(f->payload, payload) << GetParam().name;
}

// The frame is 25 bytes, 8 of header and 17 of payload. So {8, 5} sends 8, 5 and then the last 12,
// while {3} cuts the four-byte length after its third byte.
INSTANTIATE_TEST_SUITE_P(Pieces, FrameReadChunked,
                         ::testing::Values(Chunking{"one_segment", {}},
                                           Chunking{"header_byte_by_byte", {1, 1, 1, 1, 1, 1, 1, 1}},
                                           Chunking{"header_then_payload", {8}},
                                           Chunking{"split_inside_length", {3}},
                                           Chunking{"split_inside_payload", {8, 5}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Frames that the peer sends in one go, so that reads find several of them
// (or the end of one and the start of the next) waiting at once.
struct Batch {
  const char* name;
  std::vector<size_t> sizes;  // payload sizes, in the order sent
};

// Names the row in test listings.
void PrintTo(const Batch& c, std::ostream* os) { *os << c.name; }

class FrameReadBatched : public ::testing::TestWithParam<Batch> {};

TEST_P(FrameReadBatched, EachFrameIsReadWholeAndInOrder) {
  Pair p;
  std::vector<std::string> payloads;
  std::string wire;
  for (size_t i = 0; i < GetParam().sizes.size(); ++i) {
    std::string payload(GetParam().sizes[i], '\0');
    // Each frame's pattern starts 7 letters after the one before ('a', 'h', 'o', 'v'), so bytes
    // that cross from one frame into another are noticed.
    for (size_t j = 0; j < payload.size(); ++j) payload[j] = static_cast<char>('a' + (i * 7 + j) % 26);
    wire += Header(static_cast<uint32_t>(payload.size()), static_cast<uint16_t>(100 + i), 1) + payload;
    payloads.push_back(std::move(payload));
  }
  auto sent = std::async(std::launch::async, [&] { return SendAll(p.peer, wire); });
  for (size_t i = 0; i < payloads.size(); ++i) {
    auto f = p.conn.ReadFrame();
    ASSERT_TRUE(f.has_value()) << GetParam().name << " frame " << i;
    EXPECT_EQ(f->opcode, 100 + i) << GetParam().name << " frame " << i;
    EXPECT_TRUE(f->payload == payloads[i]) << GetParam().name << " frame " << i;
  }
  ASSERT_TRUE(sent.get());
  p.ClosePeer();
  // With all frames taken and the peer gone, one more read must fail; leftover bytes must not be
  // handed out as another frame.
  EXPECT_FALSE(p.conn.ReadFrame().has_value()) << GetParam().name;
}

// In around_a_buffer the first payload fills the receive buffer exactly once its 8 header bytes
// are added; the next two, at the capacity and one over, do not fit beside their headers. The
// small_ones frames total 56 bytes, so a single receive can take them all.
INSTANTIATE_TEST_SUITE_P(
    Sizes, FrameReadBatched,
    ::testing::Values(Batch{"small_ones", {2, 0, 17, 5}}, Batch{"large_between_small", {2, 100000, 3}},
                      Batch{"large_ones", {40000, 70000, 1}},
                      Batch{"around_a_buffer",
                            {cv::ReceiveBuffer::kCapacity - 8, cv::ReceiveBuffer::kCapacity,
                             cv::ReceiveBuffer::kCapacity + 1, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

struct Truncation {
  const char* name;
  std::string bytes;  // sent before the peer closes
};

// Names the row in test listings.
void PrintTo(const Truncation& c, std::ostream* os) { *os << c.name; }

class FrameReadTruncated : public ::testing::TestWithParam<Truncation> {};

TEST_P(FrameReadTruncated, PeerClosingMidFrameFailsTheRead) {
  Pair p;
  // Sending from the test's own thread is fine here, as these few bytes fit in the socket buffer
  // without a reader.
  ASSERT_TRUE(SendAll(p.peer, GetParam().bytes));
  p.ClosePeer();
  EXPECT_FALSE(p.conn.ReadFrame().has_value()) << GetParam().name;
}

// The headers announce 10 payload bytes, of which mid_payload delivers 4. The "nothing" row closes
// between frames, and the reader reports that the same way as a cut frame: no value.
INSTANTIATE_TEST_SUITE_P(Cuts, FrameReadTruncated,
                         ::testing::Values(Truncation{"nothing", ""},
                                           Truncation{"mid_header", Header(10, 1, 1).substr(0, 5)},
                                           Truncation{"header_only", Header(10, 1, 1)},
                                           Truncation{"mid_payload", Header(10, 1, 1) + "abcd"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FrameRoundTrip, VersionAndOpcodePassThrough) {
  Pair p;
  Frame f;
  // The largest value the two opcode bytes can carry, so both are 0xff on the wire.
  f.opcode = 65535;
  f.version = 7;
  f.payload = "any bytes \x01\x02";
  auto received = std::async(std::launch::async, [&] { return RecvUntilClosed(p.peer); });
  ASSERT_TRUE(p.conn.WriteFrame(f));
  p.conn.Close();
  EXPECT_EQ(received.get(), Header(static_cast<uint32_t>(f.payload.size()), 65535, 7) + f.payload);
}

TEST(FramedConnectionState, ClosedConnectionFailsEveryTransfer) {
  FramedConnection c;
  EXPECT_FALSE(c.IsOpen());
  EXPECT_FALSE(c.ReadFrame().has_value());
  EXPECT_FALSE(c.WriteFrame(Frame{}));
  char b[1];
  EXPECT_FALSE(c.ReadExact(b, 1));
  EXPECT_FALSE(c.WriteExact(b, 1));
  c.Close();  // closing a closed connection does nothing
  EXPECT_FALSE(c.IsOpen());
}

TEST(FramedConnectionState, MoveLeavesTheSourceClosed) {
  Pair p;
  FramedConnection moved(std::move(p.conn));
  // Looking at the moved-from object is deliberate: a moved-from connection has to report itself
  // closed, after move construction here and after move assignment below.
  EXPECT_FALSE(p.conn.IsOpen());
  ASSERT_TRUE(moved.IsOpen());
  ASSERT_TRUE(SendAll(p.peer, Header(2, 5, 1) + "{}"));
  auto f = moved.ReadFrame();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->opcode, 5);
  FramedConnection assigned;
  assigned = std::move(moved);
  EXPECT_FALSE(moved.IsOpen());
  EXPECT_TRUE(assigned.IsOpen());
}

TEST(FramedConnectionState, BytesAlreadyReceivedMoveWithTheConnection) {
  Pair p;
  // Both frames are waiting when the first is read, so the second is
  // received with it.
  ASSERT_TRUE(SendAll(p.peer, Header(2, 5, 1) + "{}" + Header(3, 6, 1) + "abc"));
  auto first = p.conn.ReadFrame();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->opcode, 5);
  // Bytes of the second frame may already sit in the receive buffer and no longer in the socket. A
  // move that took the socket alone would lose them, and the next read would wait on a peer that
  // sends nothing more.
  FramedConnection moved(std::move(p.conn));
  auto second = moved.ReadFrame();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->opcode, 6);
  EXPECT_EQ(second->payload, "abc");
  // The source must give up its buffered bytes too, or the second frame could be read twice.
  EXPECT_FALSE(p.conn.ReadFrame().has_value());
}

TEST(JsonPayload, SerialisedCompactWithRawUtf8) {
  // The keys are given out of order, zeta before name and b before a, and the expected text has
  // them sorted. The name holds UTF-8 characters of two, three and four bytes.
  cv::Json v = {{"zeta", {1, 2, {{"b", true}, {"a", nullptr}}}},
                {"name", "Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x8E\xAE"}};
  auto f = cv::MakeJsonFrame(42, v);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->opcode, 42);
  EXPECT_EQ(f->version, 1);
  EXPECT_EQ(f->payload,
            "{\"name\":\"Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x8E\xAE\",\"zeta\":[1,2,{\"a\":null,\"b\":true}]}");
  EXPECT_EQ(f->payload.find("\\u"), std::string::npos);
}

TEST(JsonPayload, InvalidUtf8IsRefusedAndNothingIsSent) {
  Pair p;
  auto received = std::async(std::launch::async, [&] { return RecvUntilClosed(p.peer); });
  // In turn: a byte that never occurs in UTF-8, a lead byte with its continuation missing, an
  // encoded surrogate (U+D800), and an overlong form of '/'.
  for (const char* bad : {"\xFF", "abc\xC3", "\xED\xA0\x80", "\xC0\xAF"}) {
    auto f = cv::MakeJsonFrame(74, cv::Json{{"body", bad}});
    EXPECT_FALSE(f.has_value()) << "text: " << ::testing::PrintToString(std::string(bad));
    // Reached only if a frame was made in spite of the bad text; sending it makes the check on the
    // received bytes fail as well.
    if (f) p.conn.WriteFrame(*f);
    EXPECT_FALSE(cv::SerializeJson(cv::Json::array({bad})).has_value());
  }
  p.conn.Close();
  EXPECT_EQ(received.get(), "");
}

struct ParseCase {
  const char* name;
  // A std::string and not a C string, so that a row can hold NUL bytes.
  std::string payload;
  bool valid;
};

// Names the row in test listings.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class JsonPayloadParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(JsonPayloadParse, WholePayloadIsOneValue) {
  cv::Json v = cv::ParseJsonPayload(GetParam().payload);
  EXPECT_EQ(!cv::IsInvalidJson(v), GetParam().valid) << GetParam().name << ": " << GetParam().payload;
}

// Rows with a NUL pass their length explicitly. Without the 10, nul_then_text would stop after
// {"a":1}, which is valid JSON, and the row would no longer test what follows the NUL.
INSTANTIATE_TEST_SUITE_P(
    Payloads, JsonPayloadParse,
    ::testing::Values(ParseCase{"object", R"({"ok":true})", true},
                      ParseCase{"surrounding_space", " \n\t{\"a\":1} \r\n", true},
                      ParseCase{"scalar", "12", true}, ParseCase{"raw_utf8", "\"\xC3\xA9\"", true},
                      ParseCase{"empty", "", false}, ParseCase{"only_space", "  ", false},
                      ParseCase{"trailing_text", R"({"ok":true} x)", false},
                      ParseCase{"two_values", R"({"a":1}{"b":2})", false},
                      ParseCase{"nul_then_text", std::string("{\"a\":1}\0 x", 10), false},
                      ParseCase{"trailing_nul", std::string("{}\0", 3), false},
                      ParseCase{"nul_in_string", std::string("\"a\0b\"", 5), false},
                      ParseCase{"byte_order_mark", "\xEF\xBB\xBF{\"a\":1}", false},
                      ParseCase{"line_comment", "{\"a\":1} // note", false},
                      ParseCase{"block_comment", R"({/* c */"a":1})", false},
                      ParseCase{"truncated", R"({"a":)", false},
                      ParseCase{"invalid_utf8", "\"\xFF\"", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
