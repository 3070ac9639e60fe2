// Windows programs on Linux: recognised by their header, started through Wine
// in a player's prefix, watched until the program itself ends, and seen as
// running by the install flow's in-use check and ended by the update's
// end-processes step. The subject is the demo game cross-built for Windows;
// the prefix is the test run's (made once by the wine_prefix fixture), except
// for the first-use case, which makes its own.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "install/program_files.h"
#include "launch/game_process.h"
#include "platform/windows_compat.h"
#include "support/game_peer.h"
#include "support/test_util.h"
#include "support/wine_server_end.h"

namespace {

namespace fs = std::filesystem;
using cv::platform::NeedsCompatLayer;

fs::path WriteBytes(const fs::path& path, const std::string& bytes, fs::perms perms = fs::perms(0755)) {
  fs::create_directories(path.parent_path());
  cvtest::WriteFileText(path, bytes);
  fs::permissions(path, perms);
  return path;
}

// A DOS header of 64 bytes whose PE offset (at 0x3c) is `peOffset`, followed
// by `tail` at that offset.
std::string DosImage(uint32_t peOffset, const std::string& tail) {
  std::string image(64, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  for (int i = 0; i < 4; ++i) image[0x3c + i] = static_cast<char>((peOffset >> (8 * i)) & 0xff);
  if (image.size() < peOffset) image.resize(peOffset, '\0');
  return image + tail;
}

TEST(NeedsCompatLayerTest, OnlyAnMzHeaderPointingAtAPeSignatureCounts) {
  cvtest::TempDir tmp;
  const std::string pe("PE\0\0", 4);
  struct Row {
    const char* what;
    std::string bytes;
    bool windows;
  };
  const Row rows[] = {
      {"PE right after the DOS header", DosImage(64, pe + std::string(20, '\0')), true},
      {"PE further on", DosImage(0x80, pe), true},
      {"MZ without a PE signature (a DOS program)", DosImage(64, "NE\0\0"), false},
      {"PE offset inside the DOS header", DosImage(8, pe), false},
      {"PE offset past the end of the file", DosImage(0x10000, "").substr(0, 64), false},
      {"PE offset beyond a megabyte", DosImage(64, pe).replace(0x3c, 4, std::string("\0\0\x20\0", 4)), false},
      {"shorter than a DOS header", "MZ\x90", false},
      {"a script", "#!/bin/sh\nexit 0\n", false},
      {"an ELF program",
       std::string("\x7f"
                   "ELF\x02\x01\x01",
                   7) +
           std::string(80, '\0'),
       false},
      {"empty", "", false},
  };
  for (const Row& row : rows) {
    fs::path file = WriteBytes(tmp.path() / "game.exe", row.bytes);
    EXPECT_EQ(NeedsCompatLayer(file.string()), row.windows) << row.what;
  }
  EXPECT_FALSE(NeedsCompatLayer((tmp.path() / "missing.exe").string()));
  EXPECT_FALSE(NeedsCompatLayer(tmp.str())) << "a folder";
  if (const char* demo = CV_DEMO_WINDOWS_PROGRAM; *demo != '\0') {
    EXPECT_TRUE(NeedsCompatLayer(demo)) << "the cross-built demo game";
  }
}

TEST(FindCompatRunnerTest, ConfiguredProgramOrWineOnPath) {
  cvtest::TempDir tmp;
  fs::path bin = tmp.path() / "bin";
  fs::path runner = WriteBytes(bin / "wine", "#!/bin/sh\nexit 0\n");
  fs::path other = WriteBytes(tmp.path() / "my wine" / "wine-staging", "#!/bin/sh\nexit 0\n");
  fs::path plain = WriteBytes(tmp.path() / "not-executable", "#!/bin/sh\nexit 0\n", fs::perms(0644));
  WriteBytes(tmp.path() / "elsewhere" / "wine-staging", "#!/bin/sh\nexit 0\n");

  cvtest::ScopedEnv path("PATH", "relative/dir::" + bin.string() + ":" + (tmp.path() / "elsewhere").string());
  EXPECT_EQ(cv::platform::FindCompatRunner(""), runner.string()) << "the system's: wine on PATH";
  EXPECT_EQ(cv::platform::FindCompatRunner(other.string()), other.string()) << "a configured path";
  EXPECT_EQ(cv::platform::FindCompatRunner("wine-staging"),
            (tmp.path() / "elsewhere" / "wine-staging").string())
      << "a configured name, looked up on PATH";
  EXPECT_FALSE(cv::platform::FindCompatRunner(plain.string())) << "not executable";
  EXPECT_FALSE(cv::platform::FindCompatRunner((tmp.path() / "missing").string()));
  EXPECT_FALSE(cv::platform::FindCompatRunner(bin.string())) << "a folder";
  cvtest::ScopedEnv noWine("PATH", (tmp.path() / "elsewhere").string());
  EXPECT_FALSE(cv::platform::FindCompatRunner(""));
}

class WineGameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(CV_DEMO_WINDOWS_PROGRAM).empty())
      GTEST_SKIP() << "the demo game was not cross-built for Windows";
    const char* prefix = std::getenv("CV_TEST_WINE_PREFIX");
    compat_.prefix = prefix ? prefix : "";
    if (!cv::platform::FindCompatRunner("") || !cv::platform::IsCompatPrefixReady(compat_.prefix))
      GTEST_SKIP() << "no Wine, or the test run's Wine prefix was not made";
    portEnv_ = std::make_unique<cvtest::ScopedEnv>("DEMO_GAME_PORT", std::to_string(peer_.port()));
  }

  // A game folder holding the Windows demo game as client/<slug>_client.exe.
  fs::path InstallGame(const std::string& slug) {
    fs::path program = tmp_.path() / "games" / slug / "client" / (slug + "_client.exe");
    fs::create_directories(program.parent_path());
    fs::copy_file(CV_DEMO_WINDOWS_PROGRAM, program);
    return program;
  }

  static std::string Log(const fs::path& program) {
    return cvtest::ReadFileText(program.parent_path() / "demo_game.log");
  }

  static bool Playing(const fs::path& program) {
    return Log(program).find("playing until closed") != std::string::npos;
  }

  cvtest::TempDir tmp_;
  cvtest::GamePeer peer_;
  cv::CompatSettings compat_;
  std::unique_ptr<cvtest::ScopedEnv> portEnv_;
};

TEST_F(WineGameTest, WatchedUntilTheProgramItselfEndsAndSeenAsRunningMeanwhile) {
  cvtest::ScopedEnv stay("DEMO_GAME_STAY", "1");
  const fs::path program = InstallGame("lantern-hollow");
  const fs::path other = InstallGame("other-game");
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto otherEnded = std::make_shared<std::atomic<int>>(0);
  ASSERT_EQ(cv::CheckGameStart(program.string(), compat_), cv::GameStartNeed::kNothing);
  ASSERT_TRUE(cv::StartGameProcess(
      program.string(), program.parent_path().string(), [ended] { ++*ended; }, compat_));
  ASSERT_TRUE(cv::StartGameProcess(
      other.string(), other.parent_path().string(), [otherEnded] { ++*otherEnded; }, compat_));
  ASSERT_TRUE(cvtest::WaitFor([&] { return Playing(program) && Playing(other); }, std::chrono::seconds(30)))
      << Log(program) << cvtest::ReadFileText(program.parent_path() / cv::kCompatLogName);
  EXPECT_EQ(peer_.hellos(), 2);

  // Wine's helper processes have long been started and the watcher still
  // waits: it watches the game.
  EXPECT_FALSE(cvtest::WaitFor([&] { return ended->load() > 0; }, std::chrono::seconds(2)));
  EXPECT_TRUE(cv::IsFileInUse(program.string())) << "a Windows program under Wine is mapped, not executed";
  EXPECT_TRUE(fs::exists(program.parent_path() / cv::kCompatLogName)) << "Wine's output has a log of its own";

  // Ending the refused copy ends that program only: neither Wine's server
  // (which holds the file open too) nor another game of the same prefix.
  cv::EndProgramProcesses(program.string());
  EXPECT_TRUE(cvtest::WaitFor([&] { return ended->load() == 1; }, std::chrono::seconds(10)));
  EXPECT_TRUE(cvtest::WaitFor([&] { return !cv::IsFileInUse(program.string()); }, std::chrono::seconds(10)));
  EXPECT_FALSE(cvtest::WaitFor([&] { return otherEnded->load() > 0; }, std::chrono::seconds(1)))
      << "the other game of the prefix ended with it";
  EXPECT_TRUE(cv::IsFileInUse(other.string()));

  cv::EndProgramProcesses(other.string());
  EXPECT_TRUE(cvtest::WaitFor([&] { return otherEnded->load() == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(ended->load(), 1);
}

TEST_F(WineGameTest, ProgramThatEndsByItselfEndsTheWatch) {
  cvtest::ScopedEnv seconds("DEMO_GAME_SECONDS", "1");
  const fs::path program = InstallGame("lantern-hollow");
  auto ended = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(cv::StartGameProcess(
      program.string(), program.parent_path().string(), [ended] { ++*ended; }, compat_));
  ASSERT_TRUE(cvtest::WaitFor([&] { return ended->load() == 1; }, std::chrono::seconds(30)));
  const std::string log = Log(program);
  EXPECT_NE(log.find("playing for 1 s"), std::string::npos) << log;
  EXPECT_NE(log.find(" exit\n"), std::string::npos) << "the watch ended before the game did: " << log;
  EXPECT_FALSE(cv::IsFileInUse(program.string()));
}

TEST_F(WineGameTest, WithoutWineNothingStartsAndTheCallableIsDropped) {
  const fs::path program = InstallGame("lantern-hollow");
  cvtest::TempDir empty;
  cvtest::ScopedEnv path("PATH", empty.str());
  EXPECT_EQ(cv::CheckGameStart(program.string(), compat_), cv::GameStartNeed::kNoCompatLayer);
  auto counter = std::make_shared<int>(0);
  EXPECT_FALSE(cv::StartGameProcess(
      program.string(), program.parent_path().string(), [counter] { ++*counter; }, compat_));
  EXPECT_EQ(counter.use_count(), 1) << "the callable must be dropped";
  EXPECT_EQ(*counter, 0);
  EXPECT_FALSE(fs::exists(program.parent_path() / "demo_game.log")) << "nothing was started";
  EXPECT_FALSE(fs::exists(program.parent_path() / cv::kCompatLogName));
  // A configured Wine that does not exist is no Wine either.
  cvtest::ScopedEnv restored("PATH", "/usr/local/bin:/usr/bin:/bin");
  cv::CompatSettings missing{(empty.path() / "wine").string(), compat_.prefix};
  EXPECT_EQ(cv::CheckGameStart(program.string(), missing), cv::GameStartNeed::kNoCompatLayer);
  EXPECT_FALSE(cv::StartGameProcess(program.string(), program.parent_path().string(), {}, missing));
}

TEST_F(WineGameTest, FirstUseMakesThePlayersPrefixAndWaitsForIt) {
  cvtest::ScopedEnv seconds("DEMO_GAME_SECONDS", "0");
  const fs::path program = InstallGame("lantern-hollow");
  cv::CompatSettings fresh{"", (tmp_.path() / "data" / "wine").string()};
  const cvtest::WineServerEnd server(fresh.prefix);
  ASSERT_EQ(cv::CheckGameStart(program.string(), fresh), cv::GameStartNeed::kFirstUse);
  std::string error;
  ASSERT_TRUE(cv::PrepareCompatLayer(fresh, &error)) << error;
  EXPECT_TRUE(fs::exists(fs::path(fresh.prefix) / "drive_c"));
  EXPECT_EQ(cv::CheckGameStart(program.string(), fresh), cv::GameStartNeed::kNothing);
  auto ended = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(cv::StartGameProcess(
      program.string(), program.parent_path().string(), [ended] { ++*ended; }, fresh));
  ASSERT_TRUE(cvtest::WaitFor([&] { return ended->load() == 1; }, std::chrono::seconds(30)));
  EXPECT_NE(Log(program).find("hello ok"), std::string::npos) << Log(program);
}

// A script run by its interpreter is not executed by the system itself
// either: the interpreter holds it open and names it on its command line.
TEST(InterpretedProgramTest, ScriptIsInUseWhileRunningAndEndedByItsPath) {
  cvtest::TempDir tmp;
  const fs::path script =
      WriteBytes(tmp.path() / "game" / "game.exe", "#!/bin/sh\nwhile :; do sleep 0.05; done\n");
  const fs::path copy =
      WriteBytes(tmp.path() / "copy" / "game.exe", "#!/bin/sh\nwhile :; do sleep 0.05; done\n");
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto copyEnded = std::make_shared<std::atomic<int>>(0);
  ASSERT_FALSE(cv::IsFileInUse(script.string()));
  ASSERT_TRUE(cv::StartGameProcess(script.string(), script.parent_path().string(), [ended] { ++*ended; }));
  ASSERT_TRUE(
      cv::StartGameProcess(copy.string(), copy.parent_path().string(), [copyEnded] { ++*copyEnded; }));
  EXPECT_TRUE(cvtest::WaitFor([&] { return cv::IsFileInUse(script.string()); }));
  // Another way of writing the same path names the same file.
  const std::string roundabout = (script.parent_path() / ".." / "game" / "game.exe").string();
  cv::EndProgramProcesses(roundabout);
  EXPECT_TRUE(cvtest::WaitFor([&] { return ended->load() == 1; }));
  EXPECT_FALSE(cv::IsFileInUse(script.string()));
  EXPECT_EQ(copyEnded->load(), 0) << "a copy of the script is another program";
  cv::EndProgramProcesses(copy.string());
  EXPECT_TRUE(cvtest::WaitFor([&] { return copyEnded->load() == 1; }));
}

// A process that only has the file open (a viewer, Wine's server) uses it,
// so the install must wait, but it does not run it, so it is not ended.
TEST(InterpretedProgramTest, AProcessThatOnlyReadsTheFileIsNotEnded) {
  cvtest::TempDir tmp;
  const fs::path file = WriteBytes(tmp.path() / "game.exe", "#!/bin/sh\nexit 0\n");
  // The reader finds the file through its environment, so neither its
  // program file nor its command line is the game.
  const fs::path reader = WriteBytes(tmp.path() / "reader.sh",
                                     "#!/bin/sh\nexec 7< \"$CV_READ_FILE\"\nwhile :; do sleep 0.05; done\n");
  cvtest::ScopedEnv readFile("CV_READ_FILE", file.string());
  auto ended = std::make_shared<std::atomic<int>>(0);
  // Started through the launcher's own process start so it is watched.
  ASSERT_TRUE(cv::StartGameProcess(reader.string(), tmp.str(), [ended] { ++*ended; }));
  ASSERT_TRUE(cvtest::WaitFor([&] { return cv::IsFileInUse(file.string()); }));
  cv::EndProgramProcesses(file.string());
  EXPECT_FALSE(cvtest::WaitFor([&] { return ended->load() > 0; }, std::chrono::milliseconds(500)));
  cv::EndProgramProcesses(reader.string());
  EXPECT_TRUE(cvtest::WaitFor([&] { return ended->load() == 1; }));
}

}  // namespace
