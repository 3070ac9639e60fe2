#include "install/downloader.h"

#include <curl/curl.h>
#include <mbedtls/base64.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "cv_version.h"
#include "install/sha256.h"
#include "platform/ca_store.h"
#include "platform/folders.h"
#include "platform/path_text.h"

namespace cv {

const char kDownloadUserAgent[] =
    "CorvessaVevururovazLauncher/" CV_LAUNCHER_VERSION " (+https://www.corvessavevururovaz.com)";

namespace {

// libcurl's receive buffer: at its default of 16 KiB a large body costs a
// callback and a write per 16 KiB, a third of the transfer's time on loopback.
constexpr long kReceiveBufferSize = 1024 * 1024;

// Digests a body on a thread of its own while it is still arriving, so that
// receiving and digesting overlap instead of adding up. Blocks are copied in
// the order given and digested in that order; at most kInFlight of them wait,
// after which Add waits for the digest to catch up.
class DigestPipe {
 public:
  DigestPipe() : worker_([this] { Run(); }) {}
  ~DigestPipe() { Stop(); }
  DigestPipe(const DigestPipe&) = delete;
  DigestPipe& operator=(const DigestPipe&) = delete;

  void Add(const char* data, size_t size) {
    if (size == 0) return;
    if (!current_.empty() && current_.size() + size > kBlockSize) HandOver();
    if (current_.capacity() < kBlockSize) current_.reserve(kBlockSize);
    current_.insert(current_.end(), data, data + size);
    if (current_.size() >= kBlockSize) HandOver();
  }

  // The digest of every byte added; ends the pipe.
  std::string Finish() {
    if (!current_.empty()) HandOver();
    Stop();
    return digest_.FinishHex();
  }

 private:
  static constexpr size_t kBlockSize = kReceiveBufferSize;
  static constexpr size_t kInFlight = 4;

  void HandOver() {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [&] { return waiting_.size() < kInFlight; });
    waiting_.push_back(std::move(current_));
    current_.clear();
    if (!spare_.empty()) {
      current_ = std::move(spare_.back());
      spare_.pop_back();
    }
    work_.notify_one();
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return !waiting_.empty() || ending_; });
      if (waiting_.empty()) return;
      std::vector<char> block = std::move(waiting_.front());
      waiting_.pop_front();
      room_.notify_one();
      lock.unlock();
      digest_.Update(block.data(), block.size());
      block.clear();
      lock.lock();
      spare_.push_back(std::move(block));
    }
  }

  // Lets the thread digest what is waiting, then joins it.
  void Stop() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ending_ = true;
    }
    work_.notify_one();
    worker_.join();
  }

  Sha256Stream digest_;  // used by the worker only, until it is joined
  std::vector<char> current_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable room_;
  std::deque<std::vector<char>> waiting_;
  std::vector<std::vector<char>> spare_;
  bool ending_ = false;
  std::thread worker_;  // last: starts once everything it uses is made
};

struct Sink {
  std::FILE* file = nullptr;
  DigestPipe* digest = nullptr;  // present only when the caller asked for it
};

// The body goes to the file and, byte for byte as written, into the digest:
// a block the file did not take fails the transfer, so the digest never
// covers bytes the file lacks.
size_t WriteToFile(char* data, size_t size, size_t count, void* userdata) {
  auto* sink = static_cast<Sink*>(userdata);
  const size_t written = std::fwrite(data, size, count, sink->file);
  if (sink->digest && written == count) sink->digest->Add(data, size * count);
  return written;
}

struct Watch {
  const std::function<void(double)>* progress = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  std::chrono::milliseconds stallLimit{0};
  std::chrono::steady_clock::time_point lastActivity;
  curl_off_t lastDownloaded = 0;
  curl_off_t lastUploaded = 0;
  bool stalled = false;
  bool cancelled = false;
};

// libcurl calls this at least about once a second while a transfer runs,
// also while it waits for a connection or for the first byte, so the stall
// and the cancel flag are seen even when nothing arrives.
int ReportProgress(void* clientp, curl_off_t downloadTotal, curl_off_t downloadNow, curl_off_t,
                   curl_off_t uploadNow) {
  auto* watch = static_cast<Watch*>(clientp);
  const auto now = std::chrono::steady_clock::now();
  if (downloadNow != watch->lastDownloaded || uploadNow != watch->lastUploaded) {
    watch->lastDownloaded = downloadNow;
    watch->lastUploaded = uploadNow;
    watch->lastActivity = now;
  }
  if (watch->cancel && watch->cancel->load()) {
    watch->cancelled = true;
    return 1;
  }
  if (now - watch->lastActivity >= watch->stallLimit) {
    watch->stalled = true;
    return 1;
  }
  const std::function<void(double)>* progress = watch->progress;
  if (progress && *progress && downloadTotal > 0)
    (*progress)(static_cast<double>(downloadNow) / static_cast<double>(downloadTotal));
  return 0;
}

std::string DurationText(std::chrono::milliseconds limit) {
  const long long ms = limit.count();
  if (ms % 1000 != 0) return std::to_string(ms) + " milliseconds";
  const long long seconds = ms / 1000;
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// The scheme of `url` in lower case ("" when it names none).
std::string SchemeOf(const std::string& url) {
  const size_t colon = url.find("://");
  if (colon == std::string::npos) return {};
  std::string scheme = url.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

// The trusted authorities of the account connection as one PEM bundle.
bool TrustedAuthoritiesPem(std::string* pem, std::string* error) {
  std::vector<std::string> certificates;
  std::string storeError;
  if (!platform::LoadSystemCaCertificates(&certificates, &storeError)) {
    *error = storeError;
    return false;
  }
  if (certificates.empty()) {
    *error = "no trusted certificate authorities were found";
    return false;
  }
  for (const std::string& der : certificates) {
    std::string base64(4 * ((der.size() + 2) / 3) + 1, '\0');
    size_t length = 0;
    if (mbedtls_base64_encode(reinterpret_cast<unsigned char*>(base64.data()), base64.size(), &length,
                              reinterpret_cast<const unsigned char*>(der.data()), der.size()) != 0)
      continue;
    base64.resize(length);
    *pem += "-----BEGIN CERTIFICATE-----\n";
    for (size_t i = 0; i < base64.size(); i += 64) *pem += base64.substr(i, 64) + "\n";
    *pem += "-----END CERTIFICATE-----\n";
  }
  return true;
}

}  // namespace

bool IsHttpsUrl(const std::string& url) { return SchemeOf(url) == "https"; }

bool DownloadFile(const std::string& url, const std::string& destination,
                  const std::function<void(double)>* progress, std::string* error) {
  return DownloadFile(url, destination, DownloadOptions{}, progress, error);
}

bool DownloadFile(const std::string& url, const std::string& destination, const DownloadOptions& options,
                  const std::function<void(double)>* progress, std::string* error) {
  if (error) error->clear();
  if (options.sha256) options.sha256->clear();

  // Without the trusted authorities no https server can be checked; plain
  // http still works, but may then not be redirected to https.
  const bool https = IsHttpsUrl(url);
  std::string trusted;
  std::string trustError;
  const bool haveTrust = TrustedAuthoritiesPem(&trusted, &trustError);
  if (https && !haveTrust) {
    if (error) *error = "cannot check the server's certificate: " + trustError + "\n  url: " + url;
    return false;
  }

  std::error_code folderError;
  const std::filesystem::path destinationPath = platform::PathFromText(destination);
  std::filesystem::path parent = destinationPath.parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, folderError);

  std::FILE* file = platform::OpenFileForWriting(destinationPath, options.createNew);
  if (!file) {
    if (error) {
      *error = "could not open " + destination + " for writing";
      if (folderError) *error += " (could not create its folder: " + folderError.message() + ")";
    }
    return false;
  }

  CURL* curl = curl_easy_init();
  if (!curl) {
    std::fclose(file);
    if (error) *error = "could not initialize the downloader";
    return false;
  }

  // Made only when asked for: the first digest of a process sets up the
  // crypto library's algorithms, which a plain fetch has no use for.
  std::optional<DigestPipe> digest;
  if (options.sha256) digest.emplace();
  Sink sink{file, digest ? &*digest : nullptr};
  Watch watch;
  watch.progress = progress;
  watch.cancel = options.cancel;
  watch.stallLimit = options.stallLimit;
  watch.lastActivity = std::chrono::steady_clock::now();

  char errorBuffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteToFile);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kDownloadUserAgent);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &ReportProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &watch);
  // Any other scheme (file, dict, gopher, telnet, ...) would read local files
  // or talk to arbitrary local services; a request begun over https must not
  // be handed to plain http by a redirect.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, haveTrust ? "http,https" : "http");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : haveTrust ? "http,https" : "http");
  if (haveTrust) {
    curl_blob blob{trusted.data(), trusted.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    // Only that set: not libcurl's built-in bundle or folder besides it.
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }

  CURLcode result = curl_easy_perform(curl);

  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  std::string effectiveUrl = effective ? std::string(effective) : url;

  curl_easy_cleanup(curl);
  // A failing close means buffered data never reached the disk: the file is
  // not whole, so it counts as a write failure.
  bool closed = std::fclose(file) == 0;
  if (result == CURLE_OK && !closed) {
    result = CURLE_WRITE_ERROR;
    errorBuffer[0] = '\0';
  }

  if (result != CURLE_OK) {
    platform::RemoveQuietly(destinationPath);
    if (error) {
      if (watch.stalled)
        *error = "the download stalled: nothing arrived for " + DurationText(options.stallLimit);
      else if (watch.cancelled)
        *error = "the download was cancelled";
      else
        *error = errorBuffer[0] ? std::string(errorBuffer) : std::string(curl_easy_strerror(result));
      int httpStatus = static_cast<int>(status);
      if (httpStatus > 0) *error += " (HTTP " + std::to_string(httpStatus) + ")";
      if (effectiveUrl == url)
        *error += "\n  url: " + url;
      else
        *error += "\n  redirected to: " + effectiveUrl;
    }
    return false;
  }
  if (options.sha256) *options.sha256 = digest->Finish();
  return true;
}

}  // namespace cv
