// The Linux file service with links, FIFOs and permission bits: writing
// never goes through a link or waits on a FIFO, and removing a link leaves
// what it leads to.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/file_access.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace cv::platform;

TEST(FileAccessLinksTest, WritingRefusesLinksAndFifosAndRemovingALinkLeavesItsTarget) {
  cvtest::TempDir tmp;
  const fs::path elsewhere = tmp.path() / "elsewhere.txt";
  ASSERT_TRUE(cvtest::WriteFileText(elsewhere, "not yours"));
  const fs::path link = tmp.path() / "link";
  fs::create_symlink(elsewhere, link);
  const fs::path fifo = tmp.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path dangling = tmp.path() / "dangling";
  fs::create_symlink(tmp.path() / "nowhere", dangling);

  // Opening a FIFO for writing normally blocks until a reader appears, and none ever does here, so
  // a service that waited would hang this loop. The dangling link covers the other trap: an open
  // that followed it could create "nowhere", which is checked below.
  for (const fs::path& path : {link, fifo, dangling}) {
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
  // The 9 bytes are the text "not yours", so the size comes from the target and not from the link.
  EXPECT_EQ(InspectPath(link, FollowLinks::kYes).size, 9u);
  EXPECT_EQ(InspectPath(dangling, FollowLinks::kYes).kind, FileKind::kMissing);
  EXPECT_EQ(InspectPath(fifo, FollowLinks::kNo).kind, FileKind::kOther);

  std::string why;
  EXPECT_TRUE(RemoveFile(link, &why)) << why;
  EXPECT_EQ(InspectPath(link, FollowLinks::kNo).kind, FileKind::kMissing);
  EXPECT_EQ(cvtest::ReadFileText(elsewhere), "not yours");

  // The target is relative and must be stored as given; it resolves against the link's own folder.
  ASSERT_TRUE(MakeLink("elsewhere.txt", link, 1000000000, &why)) << why;
  EXPECT_EQ(fs::read_symlink(link), "elsewhere.txt");
  struct stat st {};
  // lstat is needed here because stat would follow the link and report the time of elsewhere.txt.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  EXPECT_FALSE(MakeLink("elsewhere.txt", link, std::nullopt, &why));  // something is there
}

TEST(FileAccessLinksTest, ModeAndTimeAreSetOnTheOpenFile) {
  cvtest::TempDir tmp;
  const fs::path file = tmp.path() / "game.bin";
  std::string why;
  FileHandle out = OpenForWriting(file, CreateRule::kNewOnly, &why);
  ASSERT_TRUE(out.is_open()) << why;
  out.SetMode(0750);
  out.SetModifiedTime(1000000000);
  // Mode and time are read back by path only after closing, so a close that disturbed either would
  // show.
  ASSERT_TRUE(out.Close(&why)) << why;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // st_mode also carries the file type, so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(st.st_mtime, 1000000000);
  SetPathMode(tmp.path(), 0700);
  ASSERT_EQ(::stat(tmp.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
