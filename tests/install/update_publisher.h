#pragma once

// The launcher update's files as the tests publish them, and the private
// folders an update check leaves in the run-time folder.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "install/sha256.h"
#include "support/test_util.h"

namespace cvtest {

inline constexpr char kInstallerName[] = "corvessa-vevururovaz-launcher-setup.exe";

// Writes the installer into the published folder `games`: `content`, or by
// default a stand-in script that writes its arguments, one a line, to
// `record`. Gives its SHA-256.
inline std::string PublishStandInInstaller(const std::filesystem::path& games,
                                           const std::filesystem::path& record,
                                           const std::string& content = "") {
  const std::filesystem::path file = games / kInstallerName;
  if (!WriteFileText(
          file, content.empty() ? "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + "'\n" : content))
    return "";
  return cv::Sha256File(file.string());
}

// The update folders ("cv-launcher-update-...") inside `runtime`.
inline std::vector<std::filesystem::path> UpdateFolders(const std::filesystem::path& runtime) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(runtime)) {
    if (e.path().filename().string().rfind("cv-launcher-update-", 0) == 0) out.push_back(e.path());
  }
  return out;
}

// Expects what a started installer leaves in `runtime`: one update folder
// holding only the installer, folder and file for this user alone.
inline void ExpectOnlyThePrivateInstallerCopy(const std::filesystem::path& runtime) {
  const std::vector<std::filesystem::path> folders = UpdateFolders(runtime);
  ASSERT_EQ(folders.size(), 1u);
  const std::filesystem::path installer = folders.front() / kInstallerName;
  EXPECT_EQ(std::filesystem::directory_iterator(folders.front())->path(), installer) << "nothing else in it";
  struct stat folder {};
  struct stat file {};
  ASSERT_EQ(lstat(folders.front().c_str(), &folder), 0);
  ASSERT_EQ(lstat(installer.c_str(), &file), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(folder.st_uid, geteuid());
  EXPECT_TRUE(S_ISREG(file.st_mode));
  EXPECT_EQ(file.st_mode & 07777, 0700u);
}

}  // namespace cvtest
