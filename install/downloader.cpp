#include "install/downloader.h"

#include <curl/curl.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace cv {

const char kDownloadUserAgent[] = "CorvessaVevururovazLauncher/0.41 (+https://www.corvessavevururovaz.com)";

namespace {

size_t WriteToFile(char* data, size_t size, size_t count, void* file) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(file));
}

int ReportProgress(void* clientp, curl_off_t downloadTotal, curl_off_t downloadNow, curl_off_t, curl_off_t) {
  auto* progress = *static_cast<const std::function<void(double)>**>(clientp);
  if (progress && *progress && downloadTotal > 0)
    (*progress)(static_cast<double>(downloadNow) / static_cast<double>(downloadTotal));
  return 0;
}

}  // namespace

bool DownloadFile(const std::string& url, const std::string& destination, const std::function<void(double)>* progress,
                  std::string* error) {
  if (error) error->clear();

  std::error_code folderError;
  std::filesystem::path parent = std::filesystem::path(destination).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, folderError);

  std::FILE* file = std::fopen(destination.c_str(), "wb");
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

  char errorBuffer[CURL_ERROR_SIZE] = {};
  const std::function<void(double)>* progressPointer = progress;
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteToFile);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kDownloadUserAgent);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &ReportProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &progressPointer);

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
    std::error_code ignored;
    std::filesystem::remove(destination, ignored);
    if (error) {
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
  return true;
}

}  // namespace cv
