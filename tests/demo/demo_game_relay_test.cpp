// The demo catalogue end to end, without the windows: the development server
// seeded with the demo catalogue, the launcher's account-server client signed
// in over TLS, its local game service, and a packed demo game downloaded,
// checked, unpacked, found and started the way the play flow does it. What
// the game did is read back from the account server, from the server's log
// of received requests and from the game's own log.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <chrono>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "client/server_client.h"
#include "install/downloader.h"
#include "install/sha256.h"
#include "install/zip_extract.h"
#include "ipc/local_ipc_server.h"
#include "launch/game_executable.h"
#include "launch/game_process.h"
#include "net/json_util.h"
#include "platform/random.h"
#include "platform/windows_compat.h"
#include "support/dev_server.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;
using cv::Json;
using cv::JsonMember;

const char kPlayer[] = "player";

std::string RandomPassword() {
  std::string bytes(12, '\0');
  if (!cv::platform::RandomBytes(bytes.data(), bytes.size())) return "fallback-password-for-tests";
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

Json ReadJsonFile(const fs::path& p) { return Json::parse(cvtest::ReadFileText(p), nullptr, false); }

// One seeded server, one signed-in client and one running local service per
// test; each test its own folders.
class DemoCatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    catalogue_ = fs::path(CV_DEMO_CATALOGUE_DIR);
    Json seed = ReadJsonFile(catalogue_ / "seed.json");
    ASSERT_TRUE(seed.is_object()) << "the demo catalogue was not built: " << catalogue_;
    password_ = RandomPassword();
    seed["accounts"] = Json::array({{{"username", kPlayer},
                                     {"password", password_},
                                     {"email", "player@example.org"},
                                     {"email_verified", true}}});
    ASSERT_TRUE(cvtest::WriteFileText(tmp_.path() / "seed.json", seed.dump()));

    cvtest::DevServerOptions opts;
    opts.seedFile = (tmp_.path() / "seed.json").string();
    opts.filesDir = (catalogue_ / "files").string();
    std::string error;
    ASSERT_TRUE(server_.Start(tmp_.path() / "server", opts, &error)) << error;
    caEnv_ = std::make_unique<cvtest::ScopedEnv>("SSL_CERT_FILE", server_.caFile());

    ASSERT_TRUE(client_.Connect("localhost", server_.port())) << client_.LastError();
    cv::LoginResult login = client_.Login(kPlayer, password_);
    ASSERT_TRUE(login.ok) << login.error;

    service_.SetSignedIn(true);
    std::vector<std::string> slugs;
    for (const Json& g : seed["games"]) slugs.push_back(JsonMember<std::string>(g, "slug", ""));
    service_.SetCatalogSlugs(slugs);
    ASSERT_TRUE(service_.Start(client_));
    portEnv_ = std::make_unique<cvtest::ScopedEnv>("DEMO_GAME_PORT", std::to_string(service_.port()));
    secondsEnv_ = std::make_unique<cvtest::ScopedEnv>("DEMO_GAME_SECONDS", "0");
    stayEnv_ = std::make_unique<cvtest::ScopedEnv>("DEMO_GAME_STAY", "");
  }

  void TearDown() override { service_.Stop(); }

  // Download, digest check and unpacking as the install flow does them;
  // returns the program that discovery picks.
  std::string Install(const std::string& slug) {
    std::optional<Json> build = client_.GetBuildInfo(slug, "windows");
    EXPECT_TRUE(build.has_value());
    if (!build) return "";
    const std::string url = JsonMember<std::string>(*build, "url", "");
    const std::string checksum = JsonMember<std::string>(*build, "checksum", "");
    EXPECT_EQ(checksum.size(), 64u) << build->dump();
    const fs::path folder = tmp_.path() / "games" / slug;
    const std::string archive = folder.string() + ".zip";
    std::string error;
    EXPECT_TRUE(cv::DownloadFile(url, archive, nullptr, &error)) << url << ": " << error;
    EXPECT_EQ(cv::Sha256File(archive), checksum) << url;
    EXPECT_TRUE(cv::ExtractZip(archive, folder.string(), &error)) << error;
    fs::remove(archive);
    std::optional<std::string> program = cv::FindGameExecutable(folder.string(), slug);
    EXPECT_TRUE(program.has_value()) << "no program found in " << folder;
    return program.value_or("");
  }

  // Starts the game as the play flow does and waits (bounded) for its end.
  std::string Play(const std::string& program) {
    const fs::path log = fs::path(program).parent_path() / "demo_game.log";
    std::error_code ec;
    fs::remove(log, ec);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    EXPECT_TRUE(cv::StartGameProcess(
        program, fs::path(program).parent_path().string(), [ended] { *ended = true; }, TestCompat()));
    EXPECT_TRUE(cvtest::WaitFor([&] { return ended->load(); }, std::chrono::seconds(30)))
        << "the game did not end";
    return cvtest::ReadFileText(log);
  }

  // The test run's Wine prefix, for the Windows demo games.
  static cv::CompatSettings TestCompat() {
    const char* prefix = std::getenv("CV_TEST_WINE_PREFIX");
    return cv::CompatSettings{"", prefix ? prefix : ""};
  }

  // Whether the Windows demo games can run here (Wine installed and the test
  // run's prefix made); they are left out, saying so, when not.
  static bool CanRunWindowsGames() {
    return cv::platform::FindCompatRunner("").has_value() &&
           cv::platform::IsCompatPrefixReady(TestCompat().prefix);
  }

  // Requests of `op` that the server received for `slug`.
  std::vector<Json> ReceivedFor(cv::Op op, const std::string& slug) {
    std::vector<Json> out;
    for (const Json& r : server_.ReceivedRequests()) {
      if (JsonMember<int>(r, "opcode", 0) != cv::Wire(op)) continue;
      const Json body = r.contains("body") ? r["body"] : Json();
      if (JsonMember<std::string>(body, "game", "") == slug) out.push_back(body);
    }
    return out;
  }

  cvtest::TempDir tmp_;
  fs::path catalogue_;
  std::string password_;
  cvtest::DevServer server_;
  std::unique_ptr<cvtest::ScopedEnv> caEnv_, portEnv_, secondsEnv_, stayEnv_;
  cv::ServerClient client_;
  cv::LocalIpcServer service_{0};
};

TEST_F(DemoCatalogueTest, EveryGameInstallsAndPlaysThroughTheLocalService) {
  std::optional<Json> games = client_.GetGames();
  ASSERT_TRUE(games.has_value());
  ASSERT_GE(games->size(), 2u);
  for (const Json& game : *games) {
    const std::string slug = JsonMember<std::string>(game, "slug", "");
    SCOPED_TRACE(slug);
    EXPECT_FALSE(JsonMember<std::string>(game, "name", "").empty());
    const std::string program = Install(slug);
    ASSERT_FALSE(program.empty());
    EXPECT_EQ(fs::path(program).filename().string(), slug + "_client.exe");
    if (cv::platform::NeedsCompatLayer(program) && !CanRunWindowsGames()) {
      std::cout << "not played (no Wine or no test prefix): " << slug << "\n";
      continue;
    }

    // Started by the launcher: a registered launch with a pending intent.
    const std::string token = service_.IssueToken(slug);
    service_.SetIntent(slug, Json{{"join", "room-7"}});
    std::string log = Play(program);
    service_.RemoveToken(token);
    EXPECT_NE(log.find("hello ok\n"), std::string::npos) << log;
    EXPECT_NE(log.find("store save ok: runs=1"), std::string::npos) << log;
    EXPECT_NE(log.find("unlock first_launch: ok=true newly_unlocked=true"), std::string::npos) << log;
    EXPECT_NE(log.find("presence \"Run 1, exploring\": ok"), std::string::npos) << log;
    EXPECT_NE(log.find("intent: {\"join\":\"room-7\"}"), std::string::npos) << log;
    EXPECT_NE(log.find(" exit\n"), std::string::npos) << log;

    std::optional<Json> save = client_.LoadSave(slug);
    ASSERT_TRUE(save.has_value());
    EXPECT_EQ(JsonMember<int>(*save, "runs", 0), 1) << save->dump();
    EXPECT_EQ(ReceivedFor(cv::Op::StoreSave, slug).size(), 1u);
    EXPECT_EQ(ReceivedFor(cv::Op::SetPresence, slug).size(), 1u);
    EXPECT_EQ(ReceivedFor(cv::Op::GetGameTicket, slug).size(), 1u);
  }
}

TEST_F(DemoCatalogueTest, RunsCountUpAndUnlockOnceAcrossSessions) {
  const std::string slug = "ember-keep";
  const std::string program = Install(slug);
  ASSERT_FALSE(program.empty());
  // Each row is one more session of a game that signs in by name (no
  // registered launch): admitted with a token of its own.
  struct Row {
    int runs;
    const char* firstLaunch;
    const char* thirdRun;  // nullptr: not asked for
  };
  const Row rows[] = {
      {1, "newly_unlocked=true", nullptr},
      {2, "newly_unlocked=false", nullptr},
      {3, "newly_unlocked=false", "newly_unlocked=true"},
      {4, "newly_unlocked=false", "newly_unlocked=false"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("session " + std::to_string(row.runs));
    std::string log = Play(program);
    EXPECT_NE(log.find("hello ok (own token issued)"), std::string::npos) << log;
    EXPECT_NE(log.find("store save ok: runs=" + std::to_string(row.runs)), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("unlock first_launch: ok=true ") + row.firstLaunch), std::string::npos)
        << log;
    if (row.thirdRun)
      EXPECT_NE(log.find(std::string("unlock third_run: ok=true ") + row.thirdRun), std::string::npos) << log;
    else
      EXPECT_EQ(log.find("unlock third_run"), std::string::npos) << log;
    EXPECT_NE(log.find("intent: none"), std::string::npos) << log;
  }
  std::optional<Json> achievements = client_.GetAchievements(slug);
  ASSERT_TRUE(achievements.has_value());
  std::vector<std::string> unlocked;
  for (const Json& a : *achievements)
    if (a.is_object() && a.contains("unlocked_at"))
      unlocked.push_back(JsonMember<std::string>(a, "code", ""));
  EXPECT_EQ(unlocked, (std::vector<std::string>{"first_launch", "third_run"}));
}

TEST_F(DemoCatalogueTest, ARefusedGameStopsAtItsHelloAndSaysWhy) {
  const std::string slug = "tidal-echo";
  const std::string program = Install(slug);
  ASSERT_FALSE(program.empty());
  service_.Stop();
  const std::string refusal =
      "This game has an update. The launcher is closing it to install the update, and will start it again.";
  cv::LocalIpcServer refusing(0);
  refusing.SetSignedIn(true);
  refusing.SetCatalogSlugs({slug});
  refusing.SetRequestGameCheck([&](const std::string&) { return refusal; });
  ASSERT_TRUE(refusing.Start(client_));
  cvtest::ScopedEnv port("DEMO_GAME_PORT", std::to_string(refusing.port()));
  std::string log = Play(program);
  refusing.Stop();
  EXPECT_NE(log.find("hello refused: " + refusal), std::string::npos) << log;
  EXPECT_EQ(log.find("load save"), std::string::npos) << log;
  EXPECT_TRUE(ReceivedFor(cv::Op::LoadSave, slug).empty());
}

}  // namespace

// Under Wine a game's socket belongs to Wine's server of that user, so the
// same-user check sees that server's user: a Windows game of another user,
// under that user's own Wine, is closed unanswered like any other program of
// another user (the launcher's own user's Windows games are admitted by the
// test above).
TEST_F(DemoCatalogueTest, AWindowsGameOfAnotherUserUnderWineIsClosedUnanswered) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "running Wine as another user needs root; run the tests as root to cover this";
  if (!CanRunWindowsGames()) GTEST_SKIP() << "no Wine or no test prefix";
  const std::string slug = "lantern-hollow";
  const std::string installed = Install(slug);
  ASSERT_FALSE(installed.empty());
  ASSERT_TRUE(cv::platform::NeedsCompatLayer(installed));

  // The other user's own world: a folder of theirs with the game in it and
  // their own Wine prefix (Wine refuses a prefix of another user).
  char tmpl[] = "/tmp/cv-other-user-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path theirs = tmpl;
  const fs::path program = theirs / "game" / (slug + "_client.exe");
  fs::create_directories(program.parent_path());
  fs::copy_file(installed, program);
  ASSERT_EQ(std::system(
                ("chown -R 65534:65534 '" + theirs.string() + "' && chmod -R u+rwX '" + theirs.string() + "'")
                    .c_str()),
            0);
  const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups env HOME='" +
                               theirs.string() + "' WINEPREFIX='" + (theirs / "prefix").string() +
                               "' WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d' ";
  ASSERT_EQ(std::system(("cd '" + theirs.string() + "' && timeout 120 " + asNobody +
                         "wine wineboot --init >/dev/null 2>&1")
                            .c_str()),
            0)
      << "the other user's Wine prefix could not be made";

  // A launch is registered, so the hello would be admitted at once if the
  // game were let in.
  const std::string launched = service_.IssueToken(slug);
  const int status = std::system(("cd '" + program.parent_path().string() + "' && timeout 60 " + asNobody +
                                  "DEMO_GAME_PORT=" + std::to_string(service_.port()) +
                                  " DEMO_GAME_SECONDS=0 wine '" + program.string() + "' >/dev/null 2>&1")
                                     .c_str());
  const std::string log = cvtest::ReadFileText(program.parent_path() / "demo_game.log");
  std::system(("WINEPREFIX='" + (theirs / "prefix").string() +
               "' setpriv --reuid=65534 --regid=65534 --clear-groups " +
               "wineserver -k >/dev/null 2>&1; rm -rf '" + theirs.string() + "'")
                  .c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "exit status " << status << "\n" << log;
  EXPECT_NE(log.find("hello: no reply"), std::string::npos) << log;
  EXPECT_EQ(service_.ClaimToken(slug), launched) << "the refused game did not claim the launch";
  EXPECT_TRUE(ReceivedFor(cv::Op::LoadSave, slug).empty());
}
