#include "install/downloader.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "install/test_http_server.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;

class DownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.path() / "files");
    body_.resize(3 * 1024 * 1024 + 17);
    for (size_t i = 0; i < body_.size(); ++i) body_[i] = static_cast<char>((i * 131) ^ (i >> 7));
    ASSERT_TRUE(cvtest::WriteFileText(root_.path() / "files" / "game.zip", body_));
    server_ = std::make_unique<cvtest::TestHttpServer>(root_.path() / "files", root_.path());
    ASSERT_TRUE(server_->ready()) << "the HTTP test server did not start";
  }

  cvtest::TempDir root_;
  std::string body_;
  std::unique_ptr<cvtest::TestHttpServer> server_;
};

TEST_F(DownloaderTest, WritesTheBodyAndReportsRisingProgressOnTheCallingThread) {
  std::vector<double> seen;
  bool otherThread = false;
  auto caller = std::this_thread::get_id();
  std::function<void(double)> progress = [&](double f) {
    seen.push_back(f);
    if (std::this_thread::get_id() != caller) otherThread = true;
  };
  std::string error = "stale";
  fs::path dest = root_.path() / "out" / "deeper" / "game.zip";  // folders do not exist yet
  ASSERT_TRUE(cv::DownloadFile(server_->base() + "/game.zip", dest.string(), &progress, &error)) << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(cvtest::ReadFileText(dest), body_);
  ASSERT_FALSE(seen.empty());
  EXPECT_FALSE(otherThread);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]);
  EXPECT_GE(seen.front(), 0.0);
  EXPECT_DOUBLE_EQ(seen.back(), 1.0);
  EXPECT_EQ(server_->lastUserAgent(), cv::kDownloadUserAgent);
  EXPECT_EQ(std::string(cv::kDownloadUserAgent).rfind("CorvessaVevururovazLauncher/0.41 (+https://", 0), 0u);
  EXPECT_EQ(std::string(cv::kDownloadUserAgent).back(), ')');
}

TEST_F(DownloaderTest, OverwritesAnExistingFileAndAcceptsNoProgressCallable) {
  fs::path dest = root_.path() / "game.zip";
  ASSERT_TRUE(cvtest::WriteFileText(dest, std::string(10 * 1024 * 1024, 'x')));
  std::function<void(double)> empty;
  EXPECT_TRUE(cv::DownloadFile(server_->base() + "/game.zip", dest.string(), &empty, nullptr));
  EXPECT_EQ(cvtest::ReadFileText(dest), body_);
  EXPECT_TRUE(cv::DownloadFile(server_->base() + "/game.zip", dest.string()));
  EXPECT_EQ(cvtest::ReadFileText(dest), body_);
}

TEST_F(DownloaderTest, NotFoundLeavesNoFileAndNamesStatusAndUrl) {
  fs::path dest = root_.path() / "missing.zip";
  ASSERT_TRUE(cvtest::WriteFileText(dest, "old content"));
  std::string url = server_->base() + "/missing.zip";
  std::string error;
  EXPECT_FALSE(cv::DownloadFile(url, dest.string(), nullptr, &error));
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_NE(error.find(" (HTTP 404)\n  url: " + url), std::string::npos) << error;
  EXPECT_EQ(error.substr(error.size() - url.size()), url);
  EXPECT_EQ(error.find("redirected"), std::string::npos) << error;
}

TEST_F(DownloaderTest, RedirectThenFailureNamesTheFinalUrlOnly) {
  fs::path dest = root_.path() / "r.zip";
  std::string url = server_->base() + "/redirect/missing.zip";
  std::string error;
  EXPECT_FALSE(cv::DownloadFile(url, dest.string(), nullptr, &error));
  EXPECT_FALSE(fs::exists(dest));
  std::string tail = " (HTTP 404)\n  redirected to: " + server_->base() + "/missing.zip";
  ASSERT_GE(error.size(), tail.size()) << error;
  EXPECT_EQ(error.substr(error.size() - tail.size()), tail) << error;
  EXPECT_EQ(error.find("url: "), std::string::npos) << error;
}

TEST_F(DownloaderTest, RedirectThenSuccessWritesTheBody) {
  fs::path dest = root_.path() / "r.zip";
  std::string error;
  EXPECT_TRUE(cv::DownloadFile(server_->base() + "/redirect/game.zip", dest.string(), nullptr, &error)) << error;
  EXPECT_EQ(cvtest::ReadFileText(dest), body_);
}

TEST_F(DownloaderTest, BodyWithoutLengthGivesNoProgressButSucceeds) {
  int calls = 0;
  std::function<void(double)> progress = [&](double) { ++calls; };
  fs::path dest = root_.path() / "n.zip";
  std::string error;
  ASSERT_TRUE(cv::DownloadFile(server_->base() + "/nolength/game.zip", dest.string(), &progress, &error)) << error;
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(cvtest::ReadFileText(dest), body_);
}

TEST_F(DownloaderTest, RefusedConnectionHasNoHttpPart) {
  // A port that was free a moment ago and has no listener now.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  close(s);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/game.zip";
  fs::path dest = root_.path() / "c.zip";
  std::string error;
  EXPECT_FALSE(cv::DownloadFile(url, dest.string(), nullptr, &error));
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(error.find("(HTTP"), std::string::npos) << error;
  EXPECT_NE(error.find("\n  url: " + url), std::string::npos) << error;
  EXPECT_GT(error.find('\n'), 0u) << "the first line must carry libcurl's text: " << error;
}

TEST_F(DownloaderTest, DestinationThatCannotBeOpenedFailsBeforeAnyTransfer) {
  struct Row {
    const char* what;
    fs::path dest;
    bool folderPart;
  };
  ASSERT_TRUE(cvtest::WriteFileText(root_.path() / "plainfile", "x"));
  fs::create_directories(root_.path() / "adir");
  std::vector<Row> rows = {
      {"parent is a file", root_.path() / "plainfile" / "sub" / "game.zip", true},
      {"destination is a folder", root_.path() / "adir", false},
  };
  // The server must see no request: the agent file is only written by one.
  fs::remove(root_.path() / "http.agent");
  for (const Row& row : rows) {
    std::string error;
    EXPECT_FALSE(cv::DownloadFile(server_->base() + "/game.zip", row.dest.string(), nullptr, &error)) << row.what;
    std::string head = "could not open " + row.dest.string() + " for writing";
    EXPECT_EQ(error.rfind(head, 0), 0u) << row.what << ": " << error;
    if (row.folderPart)
      EXPECT_EQ(error, head + " (could not create its folder: Not a directory)") << row.what;
    else
      EXPECT_EQ(error, head) << row.what;
  }
  EXPECT_FALSE(fs::exists(root_.path() / "http.agent"));
  EXPECT_TRUE(fs::is_directory(root_.path() / "adir"));
}

}  // namespace
