// The Windows form of the file service archive extraction uses, and
// extraction itself on it, under Wine. Archives are written by libzip.
#include "platform/file_access.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "install/zip_extract.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace cv::platform;

struct Entry {
  std::string name;
  std::string data;
  zip_uint32_t unixMode = 0;  // 0: none recorded
  bool store = false;
};

// Writes a real archive with libzip.
bool MakeArchive(const fs::path& path, const std::vector<Entry>& entries) {
  int error = 0;
  zip_t* zip = zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (zip == nullptr) return false;
  for (const Entry& e : entries) {
    zip_source_t* source = zip_source_buffer(zip, e.data.data(), e.data.size(), 0);
    const zip_int64_t index = zip_file_add(zip, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      zip_discard(zip);
      return false;
    }
    zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), e.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 1);
    if (e.unixMode != 0)
      zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, e.unixMode << 16);
  }
  return zip_close(zip) == 0;
}

// Text of `size` bytes that deflates but is not all one byte.
std::string Filler(std::size_t size, unsigned seed) {
  std::string text(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    text[i] = static_cast<char>('a' + (x >> 16) % 16);
  }
  return text;
}

TEST(WinFileAccessTest, WritingOpensOnlyRegularFilesAndNewOnlyRefusesAnExistingOne) {
  cvtest::TempDir tmp;
  const fs::path file = tmp.path() / "data.pak";
  std::string why;
  {
    FileHandle made = OpenForWriting(file, CreateRule::kNewOnly, &why);
    ASSERT_TRUE(made.is_open()) << why;
    ASSERT_TRUE(made.WriteAt("keep", 4, 0, &why)) << why;
    ASSERT_TRUE(made.Close(&why)) << why;
  }
  EXPECT_FALSE(OpenForWriting(file, CreateRule::kNewOnly, &why).is_open());
  EXPECT_FALSE(why.empty());
  {
    // Opened as it is, not cut.
    FileHandle again = OpenForWriting(file, CreateRule::kOpenOrCreate, &why);
    ASSERT_TRUE(again.is_open()) << why;
    EXPECT_EQ(again.Info().kind, FileKind::kRegular);
    EXPECT_EQ(again.Info().size, 4u);
  }
  why.clear();
  EXPECT_FALSE(OpenForWriting(tmp.path(), CreateRule::kOpenOrCreate, &why).is_open());
  EXPECT_FALSE(why.empty());
  EXPECT_FALSE(OpenForWriting(tmp.path() / "missing" / "x", CreateRule::kOpenOrCreate, &why).is_open());

  EXPECT_EQ(InspectPath(file, FollowLinks::kNo).kind, FileKind::kRegular);
  EXPECT_EQ(InspectPath(file, FollowLinks::kYes).size, 4u);
  EXPECT_EQ(InspectPath(tmp.path(), FollowLinks::kNo).kind, FileKind::kFolder);
  EXPECT_EQ(InspectPath(tmp.path() / "missing", FollowLinks::kYes).kind, FileKind::kMissing);
  EXPECT_FALSE(MakeLink("data.pak", tmp.path() / "link", std::nullopt, &why));
  EXPECT_EQ(InspectPath(tmp.path() / "link", FollowLinks::kNo).kind, FileKind::kMissing);
  EXPECT_TRUE(RemoveFile(file, &why)) << why;
  EXPECT_EQ(InspectPath(file, FollowLinks::kNo).kind, FileKind::kMissing);
}

TEST(WinFileAccessTest, ThreadsWriteAndReadTheirOwnPartsOfOneFileAtOnce) {
  cvtest::TempDir tmp;
  const fs::path file = tmp.path() / u8"spiel-\u00fc\u0436";  // a wide name
  constexpr std::size_t kPart = 256 * 1024;
  constexpr unsigned kThreads = 8;
  std::string why;
  FileHandle out = OpenForWriting(file, CreateRule::kOpenOrCreate, &why);
  ASSERT_TRUE(out.is_open()) << why;
  std::vector<std::thread> threads;
  std::vector<char> ok(kThreads, 0);
  for (unsigned t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string part = Filler(kPart, t);
      std::string threadWhy;
      ok[t] = out.WriteAt(part.data(), part.size(), t * kPart, &threadWhy);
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
      std::string part(kPart, '\0');
      std::size_t got = 0;
      while (got < kPart) {
        const std::int64_t n = in.ReadAt(part.data() + got, kPart - got, t * kPart + got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      ok[t] = got == kPart && part == Filler(kPart, t);
    });
  }
  for (auto& thread : threads) thread.join();
  for (unsigned t = 0; t < kThreads; ++t) EXPECT_TRUE(ok[t]) << t;
  char byte = 0;
  EXPECT_EQ(in.ReadAt(&byte, 1, kThreads * kPart), 0);  // the end
  const FileView view = MapForReading(in, kThreads * kPart);
  ASSERT_NE(view.data(), nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.data()) + kPart, 16), Filler(kPart, 1).substr(0, 16));
}

TEST(WinFileAccessTest, ReservedLengthTakesAWritableMappingAndSetLengthCutsIt) {
  cvtest::TempDir tmp;
  const fs::path file = tmp.path() / "big.bin";
  std::string why;
  FileHandle out = OpenForWriting(file, CreateRule::kOpenOrCreate, &why);
  ASSERT_TRUE(out.is_open()) << why;
  constexpr std::uint64_t kSize = 3 * 1024 * 1024 + 17;
  ASSERT_EQ(ReserveLength(out, kSize, &why), ReserveResult::kReserved) << why;
  EXPECT_EQ(out.Info().size, kSize);
  {
    FileView view = MapForWriting(out, kSize);
    ASSERT_NE(view.data(), nullptr);
    view.data()[0] = 'A';
    view.data()[kSize - 1] = 'Z';
  }
  out.SetModifiedTime(1000000000);
  ASSERT_TRUE(out.Close(&why)) << why;
  const std::string content = cvtest::ReadFileText(file);
  ASSERT_EQ(content.size(), kSize);
  EXPECT_EQ(content.front(), 'A');
  EXPECT_EQ(content.back(), 'Z');
  EXPECT_EQ(content[kSize / 2], '\0');
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(::GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data));
  const std::uint64_t ticks =
      static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32 | data.ftLastWriteTime.dwLowDateTime;
  EXPECT_EQ(ticks, 1000000000ull * 10000000ull + 116444736000000000ull);

  FileHandle again = OpenForWriting(file, CreateRule::kOpenOrCreate, &why);
  ASSERT_TRUE(again.SetLength(5, &why)) << why;
  ASSERT_TRUE(again.Close(&why));
  EXPECT_EQ(InspectPath(file, FollowLinks::kNo).size, 5u);
}

TEST(WinFileAccessTest, ExtractionWritesEveryKindOfEntryAndRefusesALink) {
  cvtest::TempDir tmp;
  const fs::path archive = tmp.path() / "game.zip";
  // Large enough to be inflated straight into a mapping of its file.
  const std::string big = Filler(12 * 1024 * 1024, 7);
  ASSERT_TRUE(MakeArchive(archive, {{"client/", "", 040755},
                                    {"client/game.exe", Filler(70000, 1), 0100755},
                                    {"client/data/big.pak", big},
                                    {"client/readme.txt", "stored as it is\r\n", 0, true}}));
  const fs::path games = tmp.path() / "games" / "lantern";
  std::string error;
  ASSERT_TRUE(cv::ExtractZip(archive.string(), games.string(), &error)) << error;
  EXPECT_EQ(cvtest::ReadFileText(games / "client" / "game.exe"), Filler(70000, 1));
  EXPECT_EQ(cvtest::ReadFileText(games / "client" / "data" / "big.pak"), big);
  EXPECT_EQ(cvtest::ReadFileText(games / "client" / "readme.txt"), "stored as it is\r\n");

  // An update over the installed files: shorter content leaves no tail.
  ASSERT_TRUE(MakeArchive(archive, {{"client/data/big.pak", "small now"}}));
  ASSERT_TRUE(cv::ExtractZip(archive.string(), games.string(), &error)) << error;
  EXPECT_EQ(cvtest::ReadFileText(games / "client" / "data" / "big.pak"), "small now");

  // Windows makes no links for a game: the archive fails to install and
  // names the entry.
  ASSERT_TRUE(MakeArchive(archive, {{"client/link", "game.exe", 0120777}}));
  EXPECT_FALSE(cv::ExtractZip(archive.string(), games.string(), &error));
  EXPECT_EQ(error.rfind("could not write client/link (", 0), 0u) << error;
  EXPECT_EQ(InspectPath(games / "client" / "link", FollowLinks::kNo).kind, FileKind::kMissing);
}

TEST(WinFileAccessTest, AFileAGameHoldsOpenIsNotWrittenAndTheFailureSaysWhy) {
  cvtest::TempDir tmp;
  const fs::path archive = tmp.path() / "game.zip";
  ASSERT_TRUE(MakeArchive(archive, {{"game.exe", "new program"}}));
  const fs::path games = tmp.path() / "games";
  fs::create_directories(games);
  ASSERT_TRUE(cvtest::WriteFileText(games / "game.exe", "old program"));
  // As a running program holds its own image: shared for reading only.
  const HANDLE held = ::CreateFileW((games / "game.exe").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::string error;
  EXPECT_FALSE(cv::ExtractZip(archive.string(), games.string(), &error));
  ::CloseHandle(held);
  EXPECT_EQ(error.rfind("could not write game.exe (", 0), 0u) << error;
  EXPECT_NE(error.find("If the game is running, close it and try again."), std::string::npos) << error;
  EXPECT_EQ(cvtest::ReadFileText(games / "game.exe"), "old program");
  ASSERT_TRUE(cv::ExtractZip(archive.string(), games.string(), &error)) << error;
  EXPECT_EQ(cvtest::ReadFileText(games / "game.exe"), "new program");
}

}  // namespace
