// The check of a game that signs in on its own, against the development
// account server: whether its installed build must be updated first, and the
// refusal that has the launcher restart it.

#include "play/game_update_check.h"

#include <gtest/gtest.h>

#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "session_fixture.h"

namespace cvtest {
namespace {

struct UpdateCase {
  const char* name;
  const char* build;                // the server's Windows build of "tiny"; "" for none
  const char* latest;               // the catalogue's latest_version
  std::optional<std::string> mark;  // the installed mark; nothing when the game folder has none
  bool needsUpdate;
};

void PrintTo(const UpdateCase& row, std::ostream* out) { *out << row.name; }

class GameUpdateCheckTest : public PlaySessionFixture, public ::testing::WithParamInterface<UpdateCase> {};

const UpdateCase kCases[] = {
    {"UpToDate", R"({"version": "1.0", "file": "games/tiny.zip"})", "1.0", "1.0", false},
    {"OlderInstalled", R"({"version": "1.1", "file": "games/tiny.zip"})", "1.1", "1.0", true},
    // No ordering of versions: any difference is an update.
    {"NewerInstalled", R"({"version": "1.0", "file": "games/tiny.zip"})", "1.0", "2.0", true},
    // A missing mark differs from every version, as an empty one does.
    {"NoMark", R"({"version": "1.0", "file": "games/tiny.zip"})", "1.0", std::nullopt, true},
    {"EmptyMark", R"({"version": "1.0", "file": "games/tiny.zip"})", "1.0", "", true},
    // A build without a version was installed as the catalogue's version.
    {"NoVersionAtTheCatalogueVersion", R"({"version": "", "file": "games/tiny.zip"})", "1.0", "1.0", false},
    {"NoVersionAndTheCatalogueMovedOn", R"({"version": "", "file": "games/tiny.zip"})", "1.1", "1.0", true},
    {"NoBuildAnnounced", "", "1.1", "1.0", false},
};

TEST_P(GameUpdateCheckTest, InstalledGameNeedsUpdate) {
  const UpdateCase& row = GetParam();
  ASSERT_TRUE(Open(row.build, row.latest));
  InstallTiny("#!/bin/sh\nexit 0\n", row.mark);
  EXPECT_EQ(cv::InstalledGameNeedsUpdate(*client_, "tiny"), row.needsUpdate);
}

INSTANTIATE_TEST_SUITE_P(Rows, GameUpdateCheckTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<UpdateCase>& info) { return info.param.name; });

class RefusingCheckTest : public PlaySessionFixture {
 public:
  // The check with a restart that records the slugs it was asked for.
  std::function<std::string(const std::string&)> Check() {
    return cv::MakeUpdateRefusingCheck(client_, [this](const std::string& slug) {
      std::lock_guard<std::mutex> hold(lock_);
      restarts_.push_back(slug);
    });
  }
  std::vector<std::string> Restarts() {
    std::lock_guard<std::mutex> hold(lock_);
    return restarts_;
  }

  std::mutex lock_;
  std::vector<std::string> restarts_;  // guarded by lock_
};

TEST_F(RefusingCheckTest, OutdatedGameIsRefusedAndRestartedOnTheHandlersThread) {
  ASSERT_TRUE(Open(R"({"version": "1.1", "file": "games/tiny.zip"})", "1.1"));
  InstallTiny("#!/bin/sh\nexit 0\n", "1.0");
  const auto check = Check();
  // Several handler threads at once, as games connect.
  std::string answers[3];
  std::vector<std::thread> handlers;
  for (std::string& answer : answers) handlers.emplace_back([&] { answer = check("tiny"); });
  for (std::thread& handler : handlers) handler.join();
  for (const std::string& answer : answers) {
    EXPECT_EQ(answer,
              "This game has an update. The launcher is closing it to install the update, and will start it "
              "again.");
  }
  EXPECT_EQ(Restarts(), (std::vector<std::string>{"tiny", "tiny", "tiny"}));
}

TEST_F(RefusingCheckTest, GamesThatNeedNoUpdateOrCannotBeCheckedAreLetIn) {
  ASSERT_TRUE(Open(R"({"version": "1.0", "file": "games/tiny.zip"})"));
  InstallTiny("#!/bin/sh\nexit 0\n", "1.0");
  const auto check = Check();
  EXPECT_EQ(check("tiny"), "") << "up to date";
  EXPECT_EQ(check("unknown"), "") << "not installed";
  WriteFileText(GameFolder() / ".installed_version", "0.9\n");
  server_.Kill();
  EXPECT_EQ(check("tiny"), "") << "the server cannot be asked";
  EXPECT_TRUE(Restarts().empty());
}

}  // namespace
}  // namespace cvtest
