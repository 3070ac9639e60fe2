// The install pipeline (DownloadFile computing the digest, ExtractZip) on an
// archive served over loopback, against two baselines run in the same sitting
// on the same archive:
//   tools: `curl -o`, `openssl dgst -sha256` and `unzip -o -q` one after
//          another, as a person would do it by hand;
//   floor: `curl -o` of the archive and `cp -r` of the already unpacked tree
//          to a fresh folder, the least this machine needs to fetch the bytes
//          and write the files.
// Also prints the download alone (DownloadFile with its digest against curl -o)
// and the unpacking alone (ExtractZip against unzip) so the share of
// each stage stays visible.
// usage: install_pipeline_bench [MiB] [mixed|large]   (default 1024 mixed)

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "bench/bench_util.h"
#include "install/downloader.h"
#include "install/test_http_server.h"
#include "install/zip_extract.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  long long mib = cvbench::SizeArgument(argc, argv, 1024);
  const std::string kind = argc > 2 ? argv[2] : "mixed";
  cvbench::ScratchDir dir("install");
  if (!dir.ok()) return 1;
  fs::create_directories(dir.path() / "served");
  fs::path served = dir.path() / "served" / "game.zip";
  std::printf("install: generating a %s archive of about %lld MiB ...\n", kind.c_str(), mib);
  std::fflush(stdout);
  if (!cvbench::Shell("python3 '" + std::string(CV_SOURCE_DIR) + "/bench/make_bench_archive.py' '" +
                      served.string() + "' " + std::to_string(mib) + " " + kind + " > /dev/null"))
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
  fs::path floorZip = dir.path() / "floor.zip";
  fs::path floorGame = dir.path() / "floor";
  fs::path tree = dir.path() / "tree";  // the unpacked tree the floor copies
  std::string ourDigest, error;
  bool ok = cvbench::Shell("unzip -o -q '" + served.string() + "' -d '" + tree.string() + "'");
  // As the install flow does it: the digest is computed while the archive
  // arrives, then compared, then the archive is unpacked.
  auto runOurs = [&] {
    cv::DownloadOptions options;
    options.sha256 = &ourDigest;
    ok = ok && cv::DownloadFile(url, ourZip.string(), options, nullptr, &error);
    ok = ok && !ourDigest.empty() && cv::ExtractZip(ourZip.string(), ourGame.string(), &error);
  };
  const std::string tools = "curl -s -f -o '" + toolZip.string() + "' '" + url +
                            "' && openssl dgst -sha256 '" + toolZip.string() + "' > '" +
                            (dir.path() / "digest.out").string() + "' && unzip -o -q '" + toolZip.string() +
                            "' -d '" + toolGame.string() + "'";
  const std::string floor = "curl -s -f -o '" + floorZip.string() + "' '" + url + "' && cp -r '" +
                            tree.string() + "' '" + floorGame.string() + "'";
  auto clean = [&] {
    std::error_code ec;
    for (const fs::path& p : {ourGame, toolGame, floorGame}) fs::remove_all(p, ec);
    for (const fs::path& p : {ourZip, toolZip, floorZip}) fs::remove(p, ec);
    cvbench::Shell("sync");
  };
  // Warm the served file into the page cache once, then alternate, fresh
  // folders each time, and keep the best of each.
  cvbench::Shell("cat '" + served.string() + "' > /dev/null");
  double ours = 1e9, theirs = 1e9, least = 1e9, ourUnpack = 1e9, theirUnpack = 1e9, ourFetch = 1e9,
         theirFetch = 1e9;
  int rounds = mib >= 2048 ? 1 : mib >= 512 ? 2 : 3;
  for (int round = 0; round < rounds && ok; ++round) {
    clean();
    ours = std::min(ours, cvbench::Seconds(runOurs));
    clean();
    bool toolOk = true;
    theirs = std::min(theirs, cvbench::Seconds([&] { toolOk = cvbench::Shell(tools); }));
    clean();
    least = std::min(least, cvbench::Seconds([&] { toolOk = toolOk && cvbench::Shell(floor); }));
    // The download alone, with its digest, against curl's.
    clean();
    ourFetch = std::min(ourFetch, cvbench::Seconds([&] {
                          cv::DownloadOptions options;
                          options.sha256 = &ourDigest;
                          ok = ok && cv::DownloadFile(url, ourZip.string(), options, nullptr, &error);
                        }));
    clean();
    theirFetch = std::min(theirFetch, cvbench::Seconds([&] {
                            toolOk = toolOk &&
                                     cvbench::Shell("curl -s -f -o '" + toolZip.string() + "' '" + url + "'");
                          }));
    // The unpacking alone, from the archive already in the page cache.
    clean();
    ourUnpack = std::min(ourUnpack, cvbench::Seconds([&] {
                           ok = ok && cv::ExtractZip(served.string(), ourGame.string(), &error);
                         }));
    clean();
    theirUnpack = std::min(theirUnpack, cvbench::Seconds([&] {
                             toolOk = toolOk && cvbench::Shell("unzip -o -q '" + served.string() + "' -d '" +
                                                               toolGame.string() + "'");
                           }));
    ok = ok && toolOk;
  }
  clean();
  if (!ok) {
    std::fprintf(stderr, "install pipeline failed: %s\n", error.c_str());
    return 1;
  }
  std::printf(
      "install: %lld MiB %s archive, %u cores: ours %.3f s, curl+openssl+unzip %.3f s, curl -o + cp -r %.3f "
      "s\n",
      mib, kind.c_str(), std::thread::hardware_concurrency(), ours, theirs, least);
  std::printf("download alone: DownloadFile with its digest %.3f s, curl -o %.3f s\n", ourFetch, theirFetch);
  std::printf("unpacking alone: ExtractZip %.3f s, unzip %.3f s\n", ourUnpack, theirUnpack);
  std::printf("install time ratio (ours / curl+openssl+unzip, goal <= 0.30): %.2f\n", ours / theirs);
  std::printf("install time ratio (ours / curl -o + cp -r, goal <= 1.5): %.2f\n", ours / least);
  return 0;
}
