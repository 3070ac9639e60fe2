// The file service archive extraction uses, on every system (this file is
// part of the Windows suite too): what opening for writing does with what is
// there, positioned reads and writes from many threads on one open file, and
// reserved, mapped files.
#include "platform/file_access.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace cv::platform;

TEST(FileAccessTest, NewOnlyRefusesWhatExistsAndAnExistingFileIsOpenedAsItIs) {
  cvtest::TempDir tmp;
  const fs::path file = tmp.path() / "data.pak";
  std::string why;
  {
    FileHandle made = OpenForWriting(file, CreateRule::kNewOnly, &why);
    ASSERT_TRUE(made.is_open()) << why;
    ASSERT_TRUE(made.WriteAt("keep", 4, 0, &why)) << why;
    ASSERT_TRUE(made.Close(&why)) << why;
  }
  // Cleared before each expected failure, so that text left by an earlier call cannot pass for a
  // reason given by this one.
  why.clear();
  EXPECT_FALSE(OpenForWriting(file, CreateRule::kNewOnly, &why).is_open());
  EXPECT_FALSE(why.empty());
  FileHandle again = OpenForWriting(file, CreateRule::kOpenOrCreate, &why);
  ASSERT_TRUE(again.is_open()) << why;
  EXPECT_EQ(again.Info().kind, FileKind::kRegular);
  EXPECT_EQ(again.Info().size, 4u);  // not cut
  ASSERT_TRUE(again.SetLength(2, &why)) << why;
  EXPECT_EQ(again.Info().size, 2u);
  ASSERT_TRUE(again.Close(&why)) << why;  // Windows removes no file that is open

  // Two paths that can never become a file: an existing folder, and a name whose parent folder
  // does not exist. Neither rule may open them, and no missing parents are created.
  for (const fs::path& refused : {tmp.path(), tmp.path() / "missing" / "deeper"}) {
    for (CreateRule rule : {CreateRule::kOpenOrCreate, CreateRule::kNewOnly}) {
      why.clear();
      EXPECT_FALSE(OpenForWriting(refused, rule, &why).is_open()) << refused;
      EXPECT_FALSE(why.empty()) << refused;
    }
  }
  why.clear();
  EXPECT_FALSE(OpenForReading(tmp.path() / "missing", &why).is_open());
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(InspectPath(file, FollowLinks::kNo).kind, FileKind::kRegular);
  EXPECT_EQ(InspectPath(file, FollowLinks::kYes).size, 2u);
  EXPECT_EQ(InspectPath(tmp.path(), FollowLinks::kNo).kind, FileKind::kFolder);
  EXPECT_EQ(InspectPath(tmp.path() / "missing", FollowLinks::kYes).kind, FileKind::kMissing);
  EXPECT_TRUE(RemoveFile(file, &why)) << why;
  EXPECT_EQ(InspectPath(file, FollowLinks::kNo).kind, FileKind::kMissing);
  // The file is already gone, so a second removal reports failure instead of counting as done.
  EXPECT_FALSE(RemoveFile(file, &why));
}

TEST(FileAccessTest, ThreadsWriteAndReadTheirOwnPartsOfOneFileAtOnce) {
  cvtest::TempDir tmp;
  const fs::path file = tmp.path() / u8"spiel-\u00fc\u0436.pak";
  constexpr std::size_t kPart = 256 * 1024;
  constexpr unsigned kThreads = 8;
  // Builds the expected bytes of part t: byte i is 'a' + (i * 7 + t) % 26, so part 0 starts "aho"
  // and part 1 "bip". With 8 parts, fewer than 26, two parts differ at every position, and data
  // that lands in the wrong part is noticed.
  auto part = [](unsigned t) {
    std::string text(kPart, '\0');
    for (std::size_t i = 0; i < kPart; ++i) text[i] = static_cast<char>('a' + (i * 7 + t) % 26);
    return text;
  };
  std::string why;
  FileHandle out = OpenForWriting(file, CreateRule::kOpenOrCreate, &why);
  ASSERT_TRUE(out.is_open()) << why;
  std::vector<std::thread> threads;
  // Not a vector of bool, which packs its elements into shared bytes: threads storing neighbouring
  // results would then race.
  std::vector<char> ok(kThreads, 0);
  for (unsigned t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference and outlives them, since they are joined before this scope ends.
    threads.emplace_back([&, t] {
      const std::string data = part(t);
      // Each thread has its own reason string, as writing to the shared one from several threads
      // would be a data race.
      std::string threadWhy;
      ok[t] = out.WriteAt(data.data(), data.size(), std::uint64_t{t} * kPart, &threadWhy);
    });
  }
  for (auto& thread : threads) thread.join();
  for (unsigned t = 0; t < kThreads; ++t) EXPECT_TRUE(ok[t]) << t;
  ASSERT_TRUE(out.Close(&why)) << why;

  FileHandle in = OpenForReading(file, &why);
  ASSERT_TRUE(in.is_open()) << why;
  EXPECT_EQ(in.Info().size, kThreads * kPart);
  threads.clear();
  for (unsigned t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string data(kPart, '\0');
      std::size_t got = 0;
      // A read may return fewer bytes than asked, so it continues from where it stopped. Zero or a
      // negative result ends the loop with got below kPart, which the comparison after it turns
      // into a failed part.
      while (got < kPart) {
        const std::int64_t n = in.ReadAt(data.data() + got, kPart - got, std::uint64_t{t} * kPart + got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      ok[t] = got == kPart && data == part(t);
    });
  }
  for (auto& thread : threads) thread.join();
  for (unsigned t = 0; t < kThreads; ++t) EXPECT_TRUE(ok[t]) << t;
  char byte = 0;
  EXPECT_EQ(in.ReadAt(&byte, 1, kThreads * kPart), 0);  // the end
  const FileView view = MapForReading(in, kThreads * kPart);
  ASSERT_NE(view.data(), nullptr);
  // Samples the mapping at the start of part 3, offset 3 * 262144 = 786432, to show that it sees
  // the same bytes as the positioned reads.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.data()) + 3 * kPart, 64), part(3).substr(0, 64));
}

TEST(FileAccessTest, AReservedFileTakesAWritableMapping) {
  cvtest::TempDir tmp;
  const fs::path file = tmp.path() / "big.bin";
  std::string why;
  FileHandle out = OpenForWriting(file, CreateRule::kOpenOrCreate, &why);
  ASSERT_TRUE(out.is_open()) << why;
  // The odd 17 bytes make the length, 3145745, no multiple of a page, so the last byte written
  // below lies in a partly used final page.
  constexpr std::uint64_t kSize = 3 * 1024 * 1024 + 17;
  const ReserveResult reserved = ReserveLength(out, kSize, &why);
  if (reserved == ReserveResult::kUnsupported) GTEST_SKIP() << "this file system gives no blocks ahead";
  ASSERT_EQ(reserved, ReserveResult::kReserved) << why;
  EXPECT_EQ(out.Info().size, kSize);
  {
    FileView view = MapForWriting(out, kSize);
    ASSERT_NE(view.data(), nullptr);
    ASSERT_EQ(view.size(), kSize);
    view.data()[0] = 'A';
    view.data()[kSize - 1] = 'Z';
    FileView moved = std::move(view);  // one unmapping, by the new owner
    EXPECT_EQ(view.data(), nullptr);
    EXPECT_EQ(moved.data()[0], 'A');
  }
  ASSERT_TRUE(out.Close(&why)) << why;
  const std::string content = cvtest::ReadFileText(file);
  ASSERT_EQ(content.size(), kSize);
  EXPECT_EQ(content.front(), 'A');
  EXPECT_EQ(content.back(), 'Z');
  // Offset 1572872 was never written through the mapping, so reserved space must read as zeros.
  EXPECT_EQ(content[kSize / 2], '\0');
  // A handle with no open file gives an empty view.
  EXPECT_EQ(MapForReading(FileHandle(), 0).data(), nullptr);
}

}  // namespace
