// The install pipeline (DownloadFile, Sha256File, ExtractZip) on an archive
// served over loopback, against `curl -o`, `openssl dgst -sha256` and
// `unzip -o -q` run one after another on the same archive.
// usage: install_pipeline_bench [MiB]   (default 1024)

#include <algorithm>
#include <cstdio>

#include "bench/bench_util.h"
#include "install/downloader.h"
#include "install/sha256.h"
#include "install/test_http_server.h"
#include "install/zip_extract.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  long long mib = cvbench::SizeArgument(argc, argv, 1024);
  cvbench::ScratchDir dir("install");
  if (!dir.ok()) return 1;
  fs::create_directories(dir.path() / "served");
  fs::path served = dir.path() / "served" / "game.zip";
  std::printf("install: generating an archive of about %lld MiB ...\n", mib);
  std::fflush(stdout);
  if (!cvbench::Shell("python3 '" + std::string(CV_SOURCE_DIR) + "/bench/make_bench_archive.py' '" + served.string() +
                      "' " + std::to_string(mib) + " > /dev/null"))
    return 1;
  cvtest::TestHttpServer server(dir.path() / "served", dir.path());
  if (!server.ready()) {
    std::fprintf(stderr, "the HTTP server did not start\n");
    return 1;
  }
  const std::string url = server.base() + "/game.zip";

  fs::path ourZip = dir.path() / "ours.zip";
  fs::path ourGame = dir.path() / "ours";
  fs::path toolZip = dir.path() / "tools.zip";
  fs::path toolGame = dir.path() / "tools";
  std::string ourDigest, error;
  bool ok = true;
  auto runOurs = [&] {
    ok = ok && cv::DownloadFile(url, ourZip.string(), nullptr, &error);
    ourDigest = cv::Sha256File(ourZip.string());
    ok = ok && !ourDigest.empty() && cv::ExtractZip(ourZip.string(), ourGame.string(), &error);
  };
  const std::string tools = "curl -s -f -o '" + toolZip.string() + "' '" + url + "' && openssl dgst -sha256 '" +
                            toolZip.string() + "' > '" + (dir.path() / "digest.out").string() + "' && unzip -o -q '" +
                            toolZip.string() + "' -d '" + toolGame.string() + "'";
  auto clean = [&] {
    std::error_code ec;
    fs::remove_all(ourGame, ec);
    fs::remove_all(toolGame, ec);
    fs::remove(ourZip, ec);
    fs::remove(toolZip, ec);
  };
  // Warm the served file into the page cache once, then alternate, fresh
  // folders each time, and keep the best of each.
  cvbench::Shell("cat '" + served.string() + "' > /dev/null");
  double ours = 1e9, theirs = 1e9;
  int rounds = mib >= 512 ? 2 : 3;
  for (int round = 0; round < rounds && ok; ++round) {
    clean();
    cvbench::Shell("sync");
    ours = std::min(ours, cvbench::Seconds(runOurs));
    cvbench::Shell("sync");
    bool toolOk = true;
    theirs = std::min(theirs, cvbench::Seconds([&] { toolOk = cvbench::Shell(tools); }));
    ok = ok && toolOk;
  }
  clean();
  if (!ok) {
    std::fprintf(stderr, "install pipeline failed: %s\n", error.c_str());
    return 1;
  }
  std::printf("install: %lld MiB archive, ours %.3f s, curl+openssl+unzip %.3f s\n", mib, ours, theirs);
  std::printf("install time ratio (ours / tools, goal <= 1.1): %.2f\n", ours / theirs);
  return 0;
}
