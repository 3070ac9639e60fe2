/*
 * Checks the file digest against published test vectors, against the sha256sum tool on generated
 * data, and on paths that cannot be read. Each test writes its input to a temporary folder,
 * because the function takes a path and not a buffer.
 */
#include "install/sha256.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "install/tool_runner.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;

// The lengths probe the padding. A message of 56 bytes plus 1 marker byte and 8 length bytes makes
// 65, one more than a 64-byte block, so a second block is needed.
TEST(Sha256FileTest, NistVectors) {
  struct Row {
    std::string message;
    const char* digest;
  };
  const Row rows[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopq"
       "rstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  cvtest::TempDir tmp;
  int n = 0;
  for (const Row& row : rows) {
    fs::path p = tmp.path() / ("v" + std::to_string(n++));
    ASSERT_TRUE(cvtest::WriteFileText(p, row.message));
    EXPECT_EQ(cv::Sha256File(p.string()), row.digest) << "message of " << row.message.size() << " bytes";
  }
}

TEST(Sha256FileTest, LargeFileMatchesSha256sum) {
  cvtest::TempDir tmp;
  fs::path p = tmp.path() / "big.bin";
  {
    std::ofstream out(p, std::ios::binary);
    // The fixed seed produces the same bytes on every run.
    std::mt19937_64 rng(7);
    std::vector<std::uint64_t> block(1 << 16);
    // 48 MiB and an odd tail, so the last read is short.
    for (int i = 0; i < 96; ++i) {
      for (auto& v : block) v = rng();
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(block.size() * 8 / 16));
    }
    out.write("tail", 3);
  }
  std::string out;
  ASSERT_EQ(cvtest::RunTool({"sha256sum", p.string()}, "", &out), 0);
  // The tool prints 64 hex digits followed by the file name, so the rest is cut off.
  std::string expected = out.substr(0, 64);
  EXPECT_EQ(cv::Sha256File(p.string()), expected);
}

// An empty string signals failure and cannot be mistaken for a digest, since even an empty file
// has one of 64 digits.
TEST(Sha256FileTest, EmptyWhenTheFileCannotBeOpenedOrRead) {
  cvtest::TempDir tmp;
  EXPECT_EQ(cv::Sha256File((tmp.path() / "missing").string()), "");
  // A folder opens on Linux but every read fails.
  EXPECT_EQ(cv::Sha256File(tmp.str()), "");
}

}  // namespace
