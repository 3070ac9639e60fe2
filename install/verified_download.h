#pragma once

#include <functional>
#include <string>

#include "install/downloader.h"

namespace cv {

// How a checked download ended.
enum class VerifiedDownloadResult {
  Ok,        // the file is on disk and matches the checksum (or none was given)
  Download,  // the transfer failed; the downloader has removed what it wrote
  Checksum,  // the bytes did not match the checksum; the file has been removed
};

struct VerifiedDownload {
  VerifiedDownloadResult result = VerifiedDownloadResult::Download;
  // The downloader's text when the transfer failed (first line a summary,
  // later lines naming the URL); empty otherwise.
  std::string error;
};

// The one download-then-digest step of installing a game and of the
// launcher's own update: fetches `url` into `destination` with `options`
// (DownloadFile's rules; its digest field is set here), and when `checksum`
// is not empty compares it byte for byte with the SHA-256 of exactly the
// bytes written, so an upper-case checksum never matches and the file is
// never read a second time. A mismatch removes the file before returning.
//
// `progress` is DownloadFile's fraction callable. `verifying`, when not
// empty, is called once the transfer has succeeded and just before the
// comparison, and only when there is a checksum to compare.
//
// Blocks the calling thread for the whole transfer; keeps no state, so any
// thread may call it.
VerifiedDownload DownloadVerified(const std::string& url, const std::string& destination,
                                  DownloadOptions options, const std::string& checksum,
                                  const std::function<void(double)>* progress,
                                  const std::function<void()>& verifying = {});

}  // namespace cv
