#pragma once

// A start of the game "tiny" without a window: the development account
// server with a catalogue of that one game, a client signed in to it, and a
// local service on a port of its own, in a private home folder.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/server_client.h"
#include "install/install_flow.h"
#include "ipc/local_ipc_server.h"
#include "net/framed_connection.h"
#include "play/play_session.h"
#include "storage/user_files.h"
#include "support/dev_server.h"
#include "support/test_util.h"

namespace cvtest {

namespace fs = std::filesystem;

constexpr char kTinyProgram[] = "client/tiny_client.exe";

// A program file whose header marks it as built for Windows.
inline std::string WindowsProgramBytes() {
  std::string image(64, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  image[0x3c] = 64;
  return image + std::string("PE\0\0", 4) + std::string(20, '\0');
}

// What a start came to, for a failing test's message.
inline std::string Describe(const cv::PlayOutcome& outcome) {
  if (!outcome.failure) return "started";
  return "failure " + std::to_string(static_cast<int>(*outcome.failure)) + ": " + outcome.detail;
}

// The caller's side of a start as a record: the steps begun, the updates
// asked for (installed by the install flow, as the window does) and the
// waits.
class RecordingHost : public cv::PlayHost {
 public:
  void Begin(cv::PlayStep step) override { steps.push_back(step); }
  bool InstallUpdate(const cv::Json& entry, const cv::Json& build) override {
    installs.push_back({entry, build});
    const cv::InstallOutcome outcome =
        cv::InstallBuild(cv::ReadGameEntry(entry), cv::ReadBuildInfo(build), {});
    installFailure = outcome.failure;
    return !outcome.failure;
  }
  void WaitUntil(const std::function<bool()>& finished) override {
    ++waits;
    cv::PlayHost::WaitUntil(finished);
  }

  std::vector<cv::PlayStep> steps;
  std::vector<std::pair<cv::Json, cv::Json>> installs;
  std::optional<cv::InstallFailure> installFailure;
  int waits = 0;
};

// Counts the calls of the end-of-game notice and whether one came on the
// thread that started the game. The callable shares the count, so a watcher
// outliving the test never touches freed memory.
struct EndNotice {
  std::atomic<int> calls{0};
  std::atomic<bool> onStartingThread{false};
  std::thread::id starter = std::this_thread::get_id();

  static std::function<void()> CallableFor(const std::shared_ptr<EndNotice>& notice) {
    return [notice] {
      if (std::this_thread::get_id() == notice->starter) notice->onStartingThread = true;
      ++notice->calls;
    };
  }
};

// Members are public: the tables of cases arrange them.
class PlaySessionFixture : public ::testing::Test {
 public:
  PlaySessionFixture()
      : home_("HOME", (root_.path() / "home").string()),
        data_("XDG_DATA_HOME", (root_.path() / "home" / ".local" / "share").string()),
        config_("XDG_CONFIG_HOME", (root_.path() / "home" / ".config").string()) {
    fs::create_directories(root_.path() / "home" / ".local" / "share");
    fs::create_directories(root_.path() / "home" / ".config");
  }

  ~PlaySessionFixture() override {
    // The service first: its connection threads use the client.
    service_.reset();
    client_.reset();
    server_.Stop();
  }

  // Starts the server with the game "tiny" ("Tiny", latest_version `latest`)
  // whose Windows build is `build` (a JSON object's text; empty for none),
  // signs alice in and makes the local service (not listening).
  bool Open(const std::string& build, const std::string& latest = "1.0") {
    std::string seed = R"({"games": [{"slug": "tiny", "name": "Tiny", "latest_version": ")" + latest + "\"";
    if (!build.empty()) seed += R"(, "build": )" + build;
    seed += R"(}], "accounts": [{"username": "alice", "password": "pw", "email": "alice@example.org",)"
            R"( "email_verified": true}]})";
    DevServerOptions options;
    options.seedFile = (root_.path() / "seed.json").string();
    options.filesDir = Files().string();
    fs::create_directories(Files() / "games");
    WriteFileText(options.seedFile, seed);
    std::string error;
    if (!server_.Start(root_.path() / "server", options, &error)) {
      ADD_FAILURE() << "development server: " << error;
      return false;
    }
    cert_.emplace("SSL_CERT_FILE", server_.caFile());
    if (!cv::NetworkStartup()) return false;
    client_ = std::make_shared<cv::ServerClient>();
    if (!client_->Connect("localhost", server_.port())) {
      ADD_FAILURE() << "connect: " << client_->LastError();
      return false;
    }
    const cv::LoginResult login = client_->Login("alice", "pw");
    EXPECT_TRUE(login.ok) << login.error;
    service_ = std::make_shared<cv::LocalIpcServer>(0);
    return login.ok;
  }

  // The server's files folder, served over HTTP under "/".
  fs::path Files() const { return root_.path() / "files"; }

  // Publishes files/games/NAME, an archive made by the zip program from
  // `files` (relative path and content; programs are made executable).
  void MakeArchive(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path staging = root_.path() / ("staging-" + name);
    for (const auto& [relative, content] : files) {
      const fs::path file = staging / relative;
      fs::create_directories(file.parent_path());
      WriteFileText(file, content);
      if (file.extension() == ".exe") fs::permissions(file, fs::perms(0755));
    }
    const std::string command =
        "cd '" + staging.string() + "' && zip -qr '" + (Files() / "games" / name).string() + "' .";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  // The catalogue entry of "tiny" as the window holds it.
  static cv::Json Entry() { return cv::Json{{"slug", "tiny"}, {"name", "Tiny"}, {"latest_version", "1.0"}}; }

  static fs::path GameFolder() { return cv::GamesFolder() / "tiny"; }
  static fs::path Program() { return GameFolder() / kTinyProgram; }

  // Writes the program of "tiny" with `bytes` (mode `perms`) and, when set,
  // its installed mark.
  static void InstallTiny(const std::string& bytes, const std::optional<std::string>& mark,
                          fs::perms perms = fs::perms(0755)) {
    fs::create_directories(Program().parent_path());
    WriteFileText(Program(), bytes);
    fs::permissions(Program(), perms);
    if (mark) WriteFileText(GameFolder() / ".installed_version", *mark + "\n");
  }

  // A shell-script game that touches the file Started() names.
  std::string MarkingGame() const { return "#!/bin/sh\ntouch '" + Started().string() + "'\n"; }
  fs::path Started() const { return root_.path() / "game-started"; }

  cv::PlayOutcome Start(const cv::Json& intent, const cv::CompatSettings& compat = {}) {
    cv::PlaySession session(*client_, service_, compat, EndNotice::CallableFor(ended_));
    return session.Start(Entry(), intent, host_);
  }

  TempDir root_;
  ScopedEnv home_;
  ScopedEnv data_;
  ScopedEnv config_;
  std::optional<ScopedEnv> cert_;
  DevServer server_;
  std::shared_ptr<cv::ServerClient> client_;
  std::shared_ptr<cv::LocalIpcServer> service_;
  RecordingHost host_;
  std::shared_ptr<EndNotice> ended_ = std::make_shared<EndNotice>();
};

}  // namespace cvtest
