// The Windows form of the file service archive extraction uses, and
// extraction itself on it, under Wine. Archives are written by libzip.
#include "platform/file_access.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <string>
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
    zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), e.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                             1);
    if (e.unixMode != 0)
      zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       e.unixMode << 16);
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

// Windows has no permission bits to set; the time of the last change is set
// on the open file, and no link is made.
TEST(WinFileAccessTest, TimeIsSetOnTheOpenFileAndNoLinkIsMade) {
  cvtest::TempDir tmp;
  const fs::path file = tmp.path() / "game.bin";
  std::string why;
  FileHandle out = OpenForWriting(file, CreateRule::kNewOnly, &why);
  ASSERT_TRUE(out.is_open()) << why;
  out.SetMode(0750);
  out.SetModifiedTime(1000000000);
  ASSERT_TRUE(out.Close(&why)) << why;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(::GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data));
  const std::uint64_t ticks = static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32 |
                              data.ftLastWriteTime.dwLowDateTime;
  EXPECT_EQ(ticks, 1000000000ull * 10000000ull + 116444736000000000ull);
  EXPECT_FALSE(data.dwFileAttributes & FILE_ATTRIBUTE_READONLY);

  EXPECT_FALSE(MakeLink("game.bin", tmp.path() / "link", std::nullopt, &why));
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(InspectPath(tmp.path() / "link", FollowLinks::kNo).kind, FileKind::kMissing);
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
