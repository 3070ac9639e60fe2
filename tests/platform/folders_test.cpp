/*
 * Checks two rules about folders meant for a single user. The first test points XDG_RUNTIME_DIR at
 * one candidate after another and expects the path back only for a real, owner-only folder of this
 * user given as an absolute path; otherwise the result is an empty path. The second makes two
 * folders in a parent open to everyone, inspects their owner and mode, and then tries to get in as
 * uid 65534. Giving a folder away with chown and switching user both take root privileges.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/test_util.h"
#include "support/tls_peers.h"

namespace {

namespace fs = std::filesystem;

TEST(UserRuntimeFolderTest, IsUsedOnlyWhenItIsThisUsersPrivateFolder) {
  cvtest::TempDir tmp;
  const fs::path own = tmp.path() / "own";
  const fs::path open = tmp.path() / "open";
  const fs::path theirs = tmp.path() / "theirs";
  for (const fs::path& p : {own, open, theirs}) fs::create_directories(p);
  fs::permissions(own, fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(open,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  fs::permissions(theirs, fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  fs::create_symlink(own, tmp.path() / "link");
  ASSERT_TRUE(cvtest::WriteFileText(tmp.path() / "file", "x"));
  struct Row {
    std::optional<std::string> value;  // nothing: unset
    bool used;
  } rows[] = {
      {own.string(), true},
      {std::nullopt, false},
      {"", false},
      {"own", false},  // relative
      {open.string(), false},
      {theirs.string(), false},
      {(tmp.path() / "link").string(), false},
      {(tmp.path() / "file").string(), false},
      {(tmp.path() / "missing").string(), false},
  };
  for (const Row& row : rows) {
    cvtest::ScopedEnv env("XDG_RUNTIME_DIR", row.value.value_or(""));
    // Unset and empty are separate rows, but the scoped variable is given a string either way, so
    // the unset case has to be made by hand afterwards.
    if (!row.value) unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(cv::platform::UserRuntimeFolder(), row.used ? fs::path(*row.value) : fs::path())
        << row.value.value_or("(unset)");
  }
}

TEST(MakePrivateFolderTest, EachCallMakesANewFolderNoOtherAccountMayEnter) {
  cvtest::TempDir tmp;
  // A parent every account may write to, as a shared temporary folder is.
  const fs::path shared = tmp.path() / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
  std::string error;
  const fs::path first = cv::platform::MakePrivateFolder(shared, "cv-test-", &error);
  const fs::path second = cv::platform::MakePrivateFolder(shared, "cv-test-", &error);
  ASSERT_FALSE(first.empty()) << error;
  ASSERT_FALSE(second.empty()) << error;
  EXPECT_NE(first, second);
  for (const fs::path& folder : {first, second}) {
    EXPECT_EQ(folder.parent_path(), shared);
    EXPECT_EQ(folder.filename().string().rfind("cv-test-", 0), 0u) << folder;
    struct stat info {};
    ASSERT_EQ(lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask 07777 takes in the setuid, setgid and sticky bits too, so nothing beyond 0700 may
    // be present, even though the parent is sticky.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, geteuid());
  }

  // Another account can neither look inside nor put anything there.
  const std::string attempt =
      "ls '" + first.string() + "' || printf x > '" + (first / "planted").string() + "'";
  // The shell tries the write only when ls fails, and exits with 0 if either succeeds. A non-zero
  // result therefore means that neither worked, and the log shows what was refused.
  EXPECT_NE(
      cvtest::RunProgram({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c", attempt},
                         tmp.path() / "attempt.log"),
      0)
      << cvtest::ReadFileText(tmp.path() / "attempt.log");
  EXPECT_FALSE(fs::exists(first / "planted"));

  const fs::path missing = tmp.path() / "missing";
  EXPECT_EQ(cv::platform::MakePrivateFolder(missing, "cv-test-", &error), fs::path());
  EXPECT_EQ(error,
            "could not create a private folder in " + missing.string() + ": No such file or directory");
}

}  // namespace
