// Folders and programs whose names are not ASCII, on Windows. The launcher's
// narrow path texts are UTF-8 there as on Linux (std::filesystem::path's
// string() gives UTF-8 on this runtime), and the Windows forms hand them to
// the system as wide text.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "install/sha256.h"
#include "install/zip_extract.h"
#include "platform/disk_space.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "support/peer_process.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;

// The path of a UTF-8 name; a plain std::string would be read byte by byte
// by this runtime's std::filesystem::path.
fs::path Utf8Name(const std::string& name) { return fs::path(std::u8string(name.begin(), name.end())); }

const std::vector<std::string> kNames = {"Спасение", "ゲーム", "café"};

TEST(WinNonAsciiPathsTest, PathTextsAreUtf8) {
  for (const std::string& name : kNames) {
    EXPECT_EQ(Utf8Name(name).string(), name);
  }
}

TEST(WinNonAsciiPathsTest, AProgramInSuchAFolderStartsWritesItsOutputThereAndIsKnownByItsPath) {
  cvtest::TempDir tmp;
  for (const std::string& name : kNames) {
    const fs::path folder = tmp.path() / Utf8Name(name);
    ASSERT_TRUE(fs::create_directories(folder)) << name;
    const fs::path program = folder / Utf8Name(name + ".exe");
    fs::copy_file(cv::platform::ProgramFolder() / CV_TEST_CHILD, program);

    cv::platform::ProcessSpec spec;
    spec.program = program.string();
    spec.workingFolder = folder.string();
    spec.environment = {{"CV_TEST_CHILD_SAY", "hello"}};
    spec.outputFile = (folder / Utf8Name(name + ".log")).string();
    std::string error;
    auto child = cv::platform::ChildProcess::Start(spec, &error);
    ASSERT_TRUE(child.has_value()) << name << ": " << error;
    EXPECT_EQ(child->Wait(), 7) << name;
    EXPECT_TRUE(fs::exists(folder / Utf8Name(name + ".log"))) << name;

    auto running = cv::platform::ChildProcess::Start(program.string(), folder.string(), &error);
    ASSERT_TRUE(running.has_value()) << name << ": " << error;
    auto hold = cv::platform::ProcessRef::Open(running->id());
    ASSERT_TRUE(hold.has_value()) << name;
    EXPECT_TRUE(hold->IsRunning(program.string())) << name;
    EXPECT_TRUE(hold->IsUsing(program.string())) << name;
    ASSERT_TRUE(hold->Kill()) << name;
    ASSERT_TRUE(hold->WaitForEnd(std::chrono::seconds(10))) << name;
    running->Wait();
  }
}

TEST(WinNonAsciiPathsTest, PrivateFoldersDiskSpaceAndDigestsTakeSuchNames) {
  cvtest::TempDir tmp;
  for (const std::string& name : kNames) {
    const fs::path parent = tmp.path() / Utf8Name(name);
    ASSERT_TRUE(fs::create_directories(parent)) << name;
    std::string error;
    const fs::path made = cv::platform::MakePrivateFolder(parent, name + "-", &error);
    ASSERT_FALSE(made.empty()) << name << ": " << error;
    EXPECT_EQ(made.parent_path(), parent) << name;
    EXPECT_EQ(made.filename().string().rfind(name + "-", 0), 0u) << made.string();
    EXPECT_TRUE(fs::is_directory(made)) << name;

    EXPECT_TRUE(cv::platform::AvailableDiskSpace(parent.string()).has_value()) << name;

    const fs::path file = parent / Utf8Name(name + ".txt");
    ASSERT_TRUE(cvtest::WriteFileText(file, "abc"));
    EXPECT_EQ(cv::Sha256File(file.string()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
        << name;
  }
}

TEST(WinNonAsciiPathsTest, ArchiveEntriesWithSuchNamesAreExtractedUnderTheirNamesIntoSuchAFolder) {
  cvtest::TempDir tmp;
  // Made by Python's zipfile, which marks such names as UTF-8 in the archive.
  std::string listing = "[";
  std::vector<std::string> files;
  for (const std::string& name : kNames) {
    files.push_back(name + "/" + name + ".txt");
    if (listing.size() > 1) listing += ",";
    listing += "{\"name\": \"" + files.back() + "\", \"data\": \"" + name + "\"}";
  }
  listing += "]";
  ASSERT_TRUE(cvtest::WriteFileText(tmp.path() / "entries.json", listing));
  // The Linux side is given ASCII names only: Wine passes a command line on
  // in the locale's encoding, which may not be UTF-8.
  ASSERT_EQ(cvtest::RunProgram({"python3", std::string(CV_SOURCE_DIR) + "/tests/install/make_zip.py",
                                (tmp.path() / "made.zip").string(), (tmp.path() / "entries.json").string()},
                               tmp.path() / "make_zip.out"),
            0)
      << cvtest::ReadFileText(tmp.path() / "make_zip.out");
  const fs::path archive = tmp.path() / Utf8Name("ゲーム.zip");
  fs::rename(tmp.path() / "made.zip", archive);

  const fs::path destination = tmp.path() / Utf8Name("Спасение") / Utf8Name("café");
  std::string error;
  ASSERT_TRUE(cv::ExtractZip(archive.string(), destination.string(), &error)) << error;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    const fs::path file = destination / Utf8Name(files[i]);
    EXPECT_TRUE(fs::is_regular_file(file)) << files[i];
    EXPECT_EQ(cvtest::ReadFileText(file), kNames[i]) << files[i];
  }
  std::size_t found = 0;
  for (const auto& entry : fs::recursive_directory_iterator(destination)) found += entry.is_regular_file();
  EXPECT_EQ(found, kNames.size()) << "no file under another name";
}

}  // namespace
