// One start of a game without a window, against the development account
// server, the local service and real game processes: the demo game for a
// start that plays, small shell-script games elsewhere.

#include "play/play_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "install/program_files.h"
#include "platform/windows_compat.h"
#include "session_fixture.h"

namespace cvtest {
namespace {

using cv::PlayFailure;
using cv::PlayStep;

// No test here makes absent.zip, so a start that goes on to install this build fails. Tests with
// the mark "1.0" can use it because they must not install anything, and the UpdateFailed row pairs
// it with the mark "0.9" to get its failure.
constexpr char kBuild10[] = R"({"version": "1.0", "url": "{http_base}/games/absent.zip", "checksum": ""})";

std::string DemoLog() { return ReadFileText(PlaySessionFixture::Program().parent_path() / "demo_game.log"); }

class PlaySessionTest : public PlaySessionFixture {
 public:
  // The local service listening for the demo game, which is told its port.
  void Listen() {
    service_->SetSignedIn(true);
    service_->SetCatalogSlugs({"tiny"});
    // The port is read from the service after it has started, and the variable has to be set
    // before the game starts, since a process gets its environment at creation. Tests therefore
    // call Listen between Open and Start.
    ASSERT_TRUE(service_->Start(client_));
    port_.emplace("DEMO_GAME_PORT", std::to_string(service_->port()));
  }

  std::optional<ScopedEnv> port_;
};

TEST_F(PlaySessionTest, UpToDateGameStartsWithItsLaunchRegisteredUntilItEnds) {
  ASSERT_TRUE(Open(kBuild10));
  Listen();
  InstallTiny(ReadFileText(CV_DEMO_LINUX_PROGRAM), "1.0");
  // Keeps the demo game running until the test ends it, so the token can be looked at during the
  // game's life.
  ScopedEnv stay("DEMO_GAME_STAY", "1");

  const cv::PlayOutcome outcome = Start(cv::Json{{"join", "room-1"}});
  ASSERT_FALSE(outcome.failure) << Describe(outcome);
  EXPECT_EQ(outcome.game.slug, "tiny");
  EXPECT_EQ(outcome.game.name, "Tiny");
  // 48 digits of four bits each are 24 bytes; the next line allows lower-case hexadecimal digits
  // only.
  EXPECT_EQ(outcome.token.size(), 48u);
  EXPECT_EQ(outcome.token.find_first_not_of("0123456789abcdef"), std::string::npos) << outcome.token;
  EXPECT_TRUE(service_->IsTokenRegistered(outcome.token));
  EXPECT_EQ(host_.steps, std::vector<PlayStep>{PlayStep::CheckingBuild});
  EXPECT_TRUE(host_.installs.empty()) << "an up-to-date game is not installed again";

  // The game claims the launch's token with its hello and collects the
  // intent.
  ASSERT_TRUE(WaitFor([] { return DemoLog().find("playing until closed") != std::string::npos; },
                      std::chrono::seconds(20)))
      << DemoLog();
  // Not waited for: the hello and the intent come before the line already found, so both must be
  // in the log by now.
  EXPECT_NE(DemoLog().find("hello ok\n"), std::string::npos) << DemoLog();
  EXPECT_NE(DemoLog().find("intent: {\"join\":\"room-1\"}"), std::string::npos) << DemoLog();
  EXPECT_TRUE(service_->IsTokenRegistered(outcome.token)) << "claimed tokens stay while the game runs";
  EXPECT_EQ(ended_->calls.load(), 0);

  // Its end removes the token, then tells the caller, on the watcher thread.
  cv::EndProgramProcesses(Program().string());
  ASSERT_TRUE(WaitFor([&] { return ended_->calls.load() == 1; }));
  // Checked at once, without WaitFor, because the token has to be gone before the callable runs.
  // Waiting here would hide a wrong order.
  EXPECT_FALSE(service_->IsTokenRegistered(outcome.token));
  EXPECT_FALSE(ended_->onStartingThread.load());
  EXPECT_FALSE(WaitFor([&] { return ended_->calls.load() > 1; }, std::chrono::milliseconds(200)));
}

TEST_F(PlaySessionTest, OutdatedGameIsUpdatedBeforeItStarts) {
  ASSERT_TRUE(Open(R"({"version": "1.1", "file": "games/tiny-1.1.zip"})", "1.1"));
  // The old program leaves no marker and just exits, so a marker found later can only come from
  // the program in the archive.
  InstallTiny("#!/bin/sh\nexit 3\n", "1.0");
  MakeArchive("tiny-1.1.zip", {{kTinyProgram, MarkingGame()}});
  const cv::PlayOutcome outcome = Start(cv::Json::object());
  ASSERT_FALSE(outcome.failure) << Describe(outcome);
  EXPECT_EQ(host_.steps, (std::vector<PlayStep>{PlayStep::CheckingBuild, PlayStep::Updating}));
  ASSERT_EQ(host_.installs.size(), 1u);
  EXPECT_EQ(host_.installs[0].first, Entry());
  EXPECT_EQ(cv::JsonMember(host_.installs[0].second, "version", ""), "1.1")
      << host_.installs[0].second.dump();
  EXPECT_EQ(cv::JsonMember(host_.installs[0].second, "url", ""), server_.httpBase() + "/games/tiny-1.1.zip");
  EXPECT_EQ(ReadFileText(GameFolder() / ".installed_version"), "1.1\n");
  // The program started is the one the update left.
  EXPECT_TRUE(WaitFor([&] { return fs::exists(Started()); }));
  EXPECT_TRUE(WaitFor([&] { return ended_->calls.load() == 1; }));
  EXPECT_FALSE(service_->IsTokenRegistered(outcome.token));
}

TEST_F(PlaySessionTest, BuildWithoutVersionIsComparedWithTheCatalogueVersionTheInstallRecorded) {
  ASSERT_TRUE(Open(R"({"version": "", "url": "{http_base}/games/absent.zip", "checksum": ""})"));
  InstallTiny(MarkingGame(), "1.0");
  const cv::PlayOutcome outcome = Start(cv::Json::object());
  EXPECT_FALSE(outcome.failure) << Describe(outcome);
  // Taken literally, the empty version would differ from the mark "1.0" and cause an install; the
  // catalogue's version is what must be compared.
  EXPECT_TRUE(host_.installs.empty());
  EXPECT_TRUE(WaitFor([&] { return ended_->calls.load() == 1; }));
}

TEST_F(PlaySessionTest, WithoutALocalServiceTheGameStartsUnregistered) {
  ASSERT_TRUE(Open(kBuild10));
  InstallTiny(MarkingGame(), "1.0");
  service_.reset();
  const cv::PlayOutcome outcome = Start(cv::Json::object());
  EXPECT_FALSE(outcome.failure) << Describe(outcome);
  // An empty token is no failure here, as there is no service to register with; compare the
  // NoLaunchToken row, where a service exists but cannot make one.
  EXPECT_TRUE(outcome.token.empty());
  EXPECT_TRUE(WaitFor([&] { return fs::exists(Started()); }));
  EXPECT_TRUE(WaitFor([&] { return ended_->calls.load() == 1; }));
}

TEST_F(PlaySessionTest, ARunningGameDoesNotKeepTheServiceAndStillReportsItsEnd) {
  ASSERT_TRUE(Open(kBuild10));
  const fs::path stop = root_.path() / "stop-game";
  InstallTiny("#!/bin/sh\nwhile [ ! -e '" + stop.string() + "' ]; do sleep 0.05; done\n", "1.0");
  const cv::PlayOutcome outcome = Start(cv::Json::object());
  ASSERT_FALSE(outcome.failure) << Describe(outcome);
  // The weak pointer does not keep the service alive itself. Once the fixture's pointer is reset
  // it expires only if neither the watcher nor its callable owns a share.
  const std::weak_ptr<cv::LocalIpcServer> service = service_;
  service_.reset();
  EXPECT_TRUE(service.expired()) << "the started game holds the service";
  WriteFileText(stop, "stop");
  EXPECT_TRUE(WaitFor([&] { return ended_->calls.load() == 1; }));
}

// The Windows demo game through Wine in the test run's prefix.
TEST_F(PlaySessionTest, WindowsGameStartsThroughWineAndItsLaunchIsReleasedWhenItEnds) {
  const char* prefix = std::getenv("CV_TEST_WINE_PREFIX");
  if (std::string(CV_DEMO_WINDOWS_PROGRAM).empty() || prefix == nullptr ||
      !cv::platform::FindCompatRunner("") || !cv::platform::IsCompatPrefixReady(prefix)) {
    GTEST_SKIP() << "no Windows demo game, no Wine, or the test run's Wine prefix was not made";
  }
  ASSERT_TRUE(Open(kBuild10));
  Listen();
  InstallTiny(ReadFileText(CV_DEMO_WINDOWS_PROGRAM), "1.0");
  ScopedEnv seconds("DEMO_GAME_SECONDS", "0");
  const cv::PlayOutcome outcome = Start(cv::Json{{"invite", "bob"}}, cv::CompatSettings{"", prefix});
  ASSERT_FALSE(outcome.failure) << Describe(outcome);
  EXPECT_EQ(host_.steps, std::vector<PlayStep>{PlayStep::CheckingBuild}) << "the prefix is ready";
  ASSERT_TRUE(WaitFor([&] { return ended_->calls.load() == 1; }, std::chrono::seconds(60))) << DemoLog();
  EXPECT_FALSE(service_->IsTokenRegistered(outcome.token));
  EXPECT_NE(DemoLog().find("hello ok\n"), std::string::npos) << DemoLog();
  EXPECT_NE(DemoLog().find("intent: {\"invite\":\"bob\"}"), std::string::npos) << DemoLog();
  EXPECT_TRUE(fs::exists(Program().parent_path() / cv::kCompatLogName));
}

// One way for a start to fail: how the game and the server are set up, and
// what the start must come to.
struct FailureCase {
  const char* name;
  const char* build;  // the server's Windows build of "tiny"; "" for none
  // Installs the game and arranges the failure; returns the compatibility
  // settings of the start.
  std::function<cv::CompatSettings(PlaySessionTest&)> arrange;
  PlayFailure failure;
  // The exact list the host must have been told, in order, up to the last step announced before
  // the failure; it is empty when the start fails before any step.
  std::vector<PlayStep> steps;
  // The detail the outcome must hold: the text itself, or (with a leading
  // '~') a part of it.
  std::function<std::string(PlaySessionTest&)> detail;
};

// GoogleTest names the row by its name alone.
void PrintTo(const FailureCase& row, std::ostream* out) { *out << row.name; }

class PlaySessionFailureTest : public PlaySessionTest, public ::testing::WithParamInterface<FailureCase> {};

// The rows follow a start from its first check to the creation of the process. Each lets the
// earlier parts succeed, so the failure it names is the first one met. A null detail function
// means that the outcome's detail must be empty.
const FailureCase kFailures[] = {
    {"NotInstalled",
     kBuild10,
     [](PlaySessionTest&) { return cv::CompatSettings{}; },
     PlayFailure::NotInstalled,
     {},
     nullptr},
    {"ServerUnreachable",
     kBuild10,
     [](PlaySessionTest& t) {
       // Without an answer about the current build the start is refused even though the game is
       // installed, while the check for games that sign in on their own lets such a game in.
       t.InstallTiny(t.MarkingGame(), "1.0");
       t.server_.Kill();
       return cv::CompatSettings{};
     },
     PlayFailure::BuildUnavailable,
     {PlayStep::CheckingBuild},
     nullptr},
    {"NoBuildAnnounced",
     "",
     [](PlaySessionTest& t) {
       t.InstallTiny(t.MarkingGame(), "1.0");
       return cv::CompatSettings{};
     },
     PlayFailure::BuildUnavailable,
     {PlayStep::CheckingBuild},
     nullptr},
    // The update's archive cannot be downloaded.
    {"UpdateFailed",
     kBuild10,
     [](PlaySessionTest& t) {
       t.InstallTiny(t.MarkingGame(), "0.9");
       return cv::CompatSettings{};
     },
     PlayFailure::UpdateFailed,
     {PlayStep::CheckingBuild, PlayStep::Updating},
     nullptr},
    // The update's archive holds no program.
    {"NoProgramAfterUpdate",
     R"({"version": "1.0", "file": "games/tiny-1.0.zip"})",
     [](PlaySessionTest& t) {
       // A working program is installed beforehand, yet the update must end in failure; the marker
       // check in the test shows that the old program was not started in its place.
       t.InstallTiny(t.MarkingGame(), "0.9");
       t.MakeArchive("tiny-1.0.zip", {{"readme.txt", "no program here"}});
       return cv::CompatSettings{};
     },
     PlayFailure::NoProgramAfterUpdate,
     {PlayStep::CheckingBuild, PlayStep::Updating},
     nullptr},
    {"NoWine",
     kBuild10,
     [](PlaySessionTest& t) {
       // A Windows program is what makes the start look for Wine. The folder "my wine" is not made
       // here, so the runner is missing, and the detail must be exactly the path that was set.
       t.InstallTiny(WindowsProgramBytes(), "1.0");
       const fs::path root = t.root_.path();
       return cv::CompatSettings{(root / "my wine" / "wine").string(), (root / "prefix").string()};
     },
     PlayFailure::NoCompatLayer,
     {PlayStep::CheckingBuild},
     [](PlaySessionTest& t) { return (t.root_.path() / "my wine" / "wine").string(); }},
    {"WinePrefixCannotBeMade",
     kBuild10,
     [](PlaySessionTest& t) {
       // The prefix is not ready, so the start has to prepare it. /bin/false exits with status 1,
       // which is the part of the detail this row looks for.
       t.InstallTiny(WindowsProgramBytes(), "1.0");
       // A Wine program that fails as Wine does when it cannot set a prefix up.
       return cv::CompatSettings{"/bin/false", (t.root_.path() / "prefix").string()};
     },
     PlayFailure::CompatPrepare,
     {PlayStep::CheckingBuild, PlayStep::PreparingCompat},
     [](PlaySessionTest&) { return std::string("~exit status 1"); }},
    {"NoLaunchToken",
     kBuild10,
     [](PlaySessionTest& t) {
       t.InstallTiny(t.MarkingGame(), "1.0");
       // The operating system's random source fails.
       t.service_->SetRandomSource([](void*, std::size_t) { return false; });
       return cv::CompatSettings{};
     },
     PlayFailure::NoToken,
     {PlayStep::CheckingBuild},
     nullptr},
    {"ProcessNotCreated",
     kBuild10,
     [](PlaySessionTest& t) {
       // Read permission alone: the file is found as the game's program but cannot be executed, so
       // the start gets as far as creating the process.
       t.InstallTiny(t.MarkingGame(), "1.0", fs::perms::owner_read);
       return cv::CompatSettings{};
     },
     PlayFailure::StartFailed,
     {PlayStep::CheckingBuild},
     nullptr},
};

TEST_P(PlaySessionFailureTest, NothingStartsAndNothingOfTheLaunchStaysRegistered) {
  const FailureCase& row = GetParam();
  ASSERT_TRUE(Open(row.build));
  const cv::CompatSettings compat = row.arrange(*this);
  const cv::PlayOutcome outcome = Start(cv::Json{{"join", "room-1"}}, compat);
  // The failure is an optional, and an empty one equals no value, so a start that succeeds is
  // caught here.
  EXPECT_EQ(outcome.failure, row.failure);
  EXPECT_EQ(outcome.game.name, "Tiny");
  EXPECT_TRUE(outcome.token.empty());
  EXPECT_EQ(host_.steps, row.steps);
  // The host is made to wait just once, for preparing the prefix; a row that fails at any other
  // point must not ask it to.
  EXPECT_EQ(host_.waits, row.failure == PlayFailure::CompatPrepare ? 1 : 0);
  if (row.detail) {
    const std::string detail = row.detail(*this);
    // Matches only a '~' at position 0: "~exit status 1" asks for "exit status 1" somewhere in the
    // detail, any other text for equality.
    if (detail.rfind('~', 0) == 0) {
      EXPECT_NE(outcome.detail.find(detail.substr(1)), std::string::npos) << outcome.detail;
    } else {
      EXPECT_EQ(outcome.detail, detail);
    }
  } else {
    EXPECT_EQ(outcome.detail, "");
  }
  EXPECT_FALSE(service_->TakeIntent("tiny").has_value()) << "the intent was left registered";
  // Asked for by slug because the failed outcome carries no token to look up; an empty answer
  // means none was waiting.
  EXPECT_TRUE(service_->ClaimToken("tiny").empty()) << "a launch token was left registered";
  // Give a started program time to show itself before concluding it never ran.
  EXPECT_FALSE(WaitFor([&] { return fs::exists(Started()); }, std::chrono::seconds(1)));
  EXPECT_EQ(ended_->calls.load(), 0);
}

// The row names become part of the test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Rows, PlaySessionFailureTest, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

}  // namespace
}  // namespace cvtest
