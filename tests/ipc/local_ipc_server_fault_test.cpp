// A thousand local connections opened and dropped at random points of their
// frames, some with a reset, while one game keeps storing and loading its
// save through the service. The game must get every reply right, and the
// service must still admit games afterwards.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ipc_fixture.h"

namespace {

using cvtest::IpcServiceTest;
using cvtest::RawGame;
using nlohmann::json;

using LocalServiceFault = IpcServiceTest;

std::string Frame(std::uint16_t opcode, const std::string& payload) {
  return cvtest::FrameHeader(static_cast<std::uint32_t>(payload.size()), opcode) + payload;
}

// The bytes one dropped connection sends before it goes away.
std::string DroppedConnectionBytes(std::mt19937& gen) {
  const std::string hello = Frame(1, R"({"request_game":"demo"})");
  const std::string request = Frame(32, R"({"save":{"from":"a dropped connection"}})");
  std::uniform_int_distribution<int> kind(0, 5);
  switch (kind(gen)) {
    case 0:  // nothing at all
      return {};
    case 1:  // part of a header
      return hello.substr(0, std::uniform_int_distribution<size_t>(1, 7)(gen));
    case 2: {  // a header announcing up to the largest payload, then part of it
      const auto length = std::uniform_int_distribution<std::uint32_t>(1, cv::kMaxFramePayload)(gen);
      const auto sent =
          std::uniform_int_distribution<std::uint32_t>(0, std::min<std::uint32_t>(length - 1, 4096))(gen);
      return cvtest::FrameHeader(length, 1) + std::string(sent, '{');
    }
    case 3:  // a hello, then part of a request
      return hello + request.substr(0, std::uniform_int_distribution<size_t>(1, request.size() - 1)(gen));
    case 4:  // a hello and a whole request whose reply is never read
      return hello + Frame(30, "{}") + request.substr(0, 5);
    default: {  // bytes that are no frame at all
      std::string junk(std::uniform_int_distribution<size_t>(1, 64)(gen), '\0');
      for (char& c : junk) c = static_cast<char>(gen());
      return junk;
    }
  }
}

TEST_F(LocalServiceFault, ThousandDroppedConnectionsWhileAGameIsServed) {
  constexpr int kDroppers = 8;
  constexpr int kPerDropper = 125;

  RawGame game;
  ASSERT_TRUE(game.Connect(service_->port()));
  std::optional<cvtest::RawFrame> hello = game.Call(1, json{{"request_game", "demo"}});
  ASSERT_TRUE(hello.has_value());
  ASSERT_EQ(hello->opcode, 2) << hello->payload;

  std::atomic<int> dropped{0};
  std::vector<std::thread> droppers;
  for (int d = 0; d < kDroppers; ++d) {
    droppers.emplace_back([&, d] {
      std::mt19937 gen(1000 + d);
      for (int i = 0; i < kPerDropper; ++i) {
        RawGame peer;
        if (!peer.Connect(service_->port(), 20)) continue;
        const std::string bytes = DroppedConnectionBytes(gen);
        if (!bytes.empty()) peer.WriteAll(bytes);
        if (gen() % 2) peer.ResetOnClose();  // a reset instead of an orderly close
        peer.Close();
        ++dropped;
      }
    });
  }
  // The game keeps going until every dropped connection is gone, and for a
  // few rounds at least, checking each reply against what it stored.
  int rounds = 0;
  std::string failure;
  for (; failure.empty() && (dropped.load() < kDroppers * kPerDropper || rounds < 5); ++rounds) {
    std::optional<cvtest::RawFrame> stored = game.Call(32, json{{"save", {{"round", rounds}}}});
    if (!stored || stored->opcode != 33 || stored->json() != json{{"ok", true}}) {
      failure = "store in round " + std::to_string(rounds) + ": " + (stored ? stored->payload : "no reply");
      break;
    }
    std::optional<cvtest::RawFrame> loaded = game.Call(30, json::object());
    const json want{{"ok", true}, {"save", {{"round", rounds}}}};
    if (!loaded || loaded->opcode != 31 || loaded->json() != want) {
      failure = "load in round " + std::to_string(rounds) + ": " + (loaded ? loaded->payload : "no reply");
      break;
    }
  }
  for (std::thread& t : droppers) t.join();
  EXPECT_TRUE(failure.empty()) << failure;
  EXPECT_EQ(dropped.load(), kDroppers * kPerDropper) << "some connections could not even be opened";

  // The service still admits a new game and serves it.
  Hello fresh = SayHello(json{{"request_game", "other"}});
  ASSERT_TRUE(fresh.reply.has_value());
  EXPECT_EQ(fresh.reply->opcode, 2) << fresh.reply->payload;
  std::optional<cvtest::RawFrame> achievements = fresh.game.Call(40, json::object());
  ASSERT_TRUE(achievements.has_value());
  EXPECT_EQ(achievements->opcode, 41);
  EXPECT_EQ(achievements->json().value("achievements", json()).size(), 1u) << achievements->payload;
}

}  // namespace
