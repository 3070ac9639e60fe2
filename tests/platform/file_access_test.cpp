// The Linux form of the file service archive extraction uses: what it opens
// for writing (never through a link, never blocking on a FIFO), positioned
// reads and writes from many threads, and reserved, mapped files.
#include "platform/file_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace cv::platform;

TEST(FileAccessTest, WritingRefusesLinksFifosAndFoldersAndNewOnlyRefusesWhatExists) {
  cvtest::TempDir tmp;
  const fs::path elsewhere = tmp.path() / "elsewhere.txt";
  ASSERT_TRUE(cvtest::WriteFileText(elsewhere, "not yours"));
  const fs::path link = tmp.path() / "link";
  fs::create_symlink(elsewhere, link);
  const fs::path fifo = tmp.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path dangling = tmp.path() / "dangling";
  fs::create_symlink(tmp.path() / "nowhere", dangling);

  for (const fs::path& path : {link, fifo, dangling, tmp.path()}) {
    for (CreateRule rule : {CreateRule::kOpenOrCreate, CreateRule::kNewOnly}) {
      std::string why;
      EXPECT_FALSE(OpenForWriting(path, rule, &why).is_open()) << path;
      EXPECT_FALSE(why.empty()) << path;
    }
  }
  EXPECT_EQ(cvtest::ReadFileText(elsewhere), "not yours");
  EXPECT_FALSE(fs::exists(tmp.path() / "nowhere"));

  EXPECT_EQ(InspectPath(link, FollowLinks::kNo).kind, FileKind::kLink);
  EXPECT_EQ(InspectPath(link, FollowLinks::kYes).kind, FileKind::kRegular);
  EXPECT_EQ(InspectPath(link, FollowLinks::kYes).size, 9u);
  EXPECT_EQ(InspectPath(dangling, FollowLinks::kYes).kind, FileKind::kMissing);
  EXPECT_EQ(InspectPath(fifo, FollowLinks::kNo).kind, FileKind::kOther);
  EXPECT_EQ(InspectPath(tmp.path(), FollowLinks::kNo).kind, FileKind::kFolder);

  // Removing the link leaves what it led to.
  std::string why;
  EXPECT_TRUE(RemoveFile(link, &why)) << why;
  EXPECT_EQ(InspectPath(link, FollowLinks::kNo).kind, FileKind::kMissing);
  EXPECT_EQ(cvtest::ReadFileText(elsewhere), "not yours");

  FileHandle made = OpenForWriting(tmp.path() / "new.pak", CreateRule::kNewOnly, &why);
  ASSERT_TRUE(made.is_open()) << why;
  EXPECT_FALSE(OpenForWriting(tmp.path() / "new.pak", CreateRule::kNewOnly, &why).is_open());
  FileHandle existing = OpenForWriting(elsewhere, CreateRule::kOpenOrCreate, &why);
  ASSERT_TRUE(existing.is_open()) << why;
  EXPECT_EQ(existing.Info().size, 9u);  // opened as it is, not cut
}

TEST(FileAccessTest, ThreadsWriteAndReadTheirOwnPartsOfOneFileAtOnce) {
  cvtest::TempDir tmp;
  const fs::path file = tmp.path() / "data.pak";
  constexpr std::size_t kPart = 256 * 1024;
  constexpr unsigned kThreads = 8;
  auto part = [](unsigned t) { return std::string(kPart, static_cast<char>('a' + t)); };
  std::string why;
  FileHandle out = OpenForWriting(file, CreateRule::kOpenOrCreate, &why);
  ASSERT_TRUE(out.is_open()) << why;
  std::vector<std::thread> threads;
  std::vector<char> ok(kThreads, 0);
  for (unsigned t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string data = part(t);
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
  EXPECT_EQ(in.ReadAt(&byte, 1, kThreads * kPart), 0);
  const FileView view = MapForReading(in, kThreads * kPart);
  ASSERT_NE(view.data(), nullptr);
  EXPECT_EQ(view.data()[3 * kPart], 'd');
  EXPECT_EQ(OpenForReading(tmp.path() / "missing", &why).is_open(), false);
  EXPECT_FALSE(why.empty());
}

TEST(FileAccessTest, ReservedFileTakesAWritableMappingWithItsTimeAndModeSetAfterwards) {
  cvtest::TempDir tmp;
  const fs::path file = tmp.path() / "big.bin";
  std::string why;
  FileHandle out = OpenForWriting(file, CreateRule::kOpenOrCreate, &why);
  ASSERT_TRUE(out.is_open()) << why;
  constexpr std::uint64_t kSize = 3 * 1024 * 1024 + 17;
  const ReserveResult reserved = ReserveLength(out, kSize, &why);
  if (reserved == ReserveResult::kUnsupported) GTEST_SKIP() << "this file system gives no blocks ahead";
  ASSERT_EQ(reserved, ReserveResult::kReserved) << why;
  EXPECT_EQ(out.Info().size, kSize);
  {
    FileView view = MapForWriting(out, kSize);
    ASSERT_NE(view.data(), nullptr);
    view.data()[0] = 'A';
    view.data()[kSize - 1] = 'Z';
  }
  out.SetMode(0640);
  out.SetModifiedTime(1000000000);
  ASSERT_TRUE(out.Close(&why)) << why;
  const std::string content = cvtest::ReadFileText(file);
  ASSERT_EQ(content.size(), kSize);
  EXPECT_EQ(content.front(), 'A');
  EXPECT_EQ(content.back(), 'Z');
  EXPECT_EQ(content[kSize / 2], '\0');
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_mtime, 1000000000);

  FileHandle again = OpenForWriting(file, CreateRule::kOpenOrCreate, &why);
  ASSERT_TRUE(again.SetLength(5, &why)) << why;
  EXPECT_EQ(again.Info().size, 5u);
}

}  // namespace
