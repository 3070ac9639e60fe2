/*
 * Joins DownloadFile and the checksum comparison into one outcome: the downloader fills a local
 * digest string through the options, and that string decides whether the file stays.
 */
#include "install/verified_download.h"

#include "platform/folders.h"
#include "platform/path_text.h"

namespace cv {

VerifiedDownload DownloadVerified(const std::string& url, const std::string& destination,
                                  DownloadOptions options, const std::string& checksum,
                                  const std::function<void(double)>* progress,
                                  const std::function<void()>& verifying) {
  VerifiedDownload outcome;
  std::string digest;
  // The options are this call's own copy, so the pointer to a local never reaches the caller's.
  options.sha256 = &digest;
  if (!DownloadFile(url, destination, options, progress, &outcome.error)) {
    outcome.result = VerifiedDownloadResult::Download;
    return outcome;
  }
  if (!checksum.empty()) {
    if (verifying) verifying();
    // An empty digest differs from the checksum too.
    if (digest != checksum) {
      platform::RemoveQuietly(platform::PathFromText(destination));
      outcome.result = VerifiedDownloadResult::Checksum;
      return outcome;
    }
  }
  outcome.result = VerifiedDownloadResult::Ok;
  return outcome;
}

}  // namespace cv
