// Deeply nested payloads must be refused by the parser rather than crash the
// thread that later copies or serialises them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/framed_connection.h"

namespace {

// Builds JSON texts of a chosen nesting depth and checks that cv::ParseJsonPayload accepts them up
// to cv::kMaxJsonDepth and gives an invalid value beyond it. One table holds the payloads and one
// loop runs them. An accepted value is also copied, serialised and parsed again, and must come
// back equal.
std::string NestedArrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The innermost value is a number, so only the objects add depth: 2 gives {"a":{"a":1}}.
std::string NestedObjects(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

struct NestingCase {
  const char* name;
  std::string payload;
  bool accepted;
};

TEST(JsonNesting, DepthLimitTable) {
  const int limit = cv::kMaxJsonDepth;
  // Depth counts open brackets outside strings. In the escaped backslash row the string ends
  // early, so the outer array plus `limit` inner ones make limit + 1, which is refused. The
  // siblings row reaches only 1 + (limit - 1) = limit.
  const std::vector<NestingCase> cases = {
      {"arrays at the limit", NestedArrays(limit), true},
      {"arrays one over the limit", NestedArrays(limit + 1), false},
      {"objects at the limit", NestedObjects(limit), true},
      {"objects one over the limit", NestedObjects(limit + 1), false},
      {"arrays 200000 deep", NestedArrays(200000), false},
      {"objects 200000 deep", NestedObjects(200000), false},
      {"unclosed arrays 1000000 deep", std::string(1000000, '['), false},
      {"brackets inside a string do not nest", "[\"" + std::string(5000, '[') + "\"]", true},
      {"an escaped quote keeps the string open", "[\"\\\"" + std::string(5000, '{') + "\"]", true},
      {"an escaped backslash closes the string", "[\"\\\\\"," + NestedArrays(limit) + "]", false},
      {"siblings do not add up", "[" + NestedArrays(limit - 1) + "," + NestedArrays(limit - 1) + "]", true},
  };
  for (const NestingCase& c : cases) {
    cv::Json value = cv::ParseJsonPayload(c.payload);
    EXPECT_EQ(!cv::IsInvalidJson(value), c.accepted) << "case: " << c.name;
    if (!cv::IsInvalidJson(value)) {
      // What the relay does with a value it forwards: copy it and serialise it.
      cv::Json copy = value;
      std::optional<std::string> text = cv::SerializeJson(copy);
      ASSERT_TRUE(text.has_value()) << "case: " << c.name;
      EXPECT_EQ(cv::ParseJsonPayload(*text), value) << "case: " << c.name;
    }
  }
}

}  // namespace
