#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

namespace cv {

// Sent as the User-Agent of every download.
extern const char kDownloadUserAgent[];

// A transfer that receives no byte for this long fails as stalled.
inline constexpr std::chrono::milliseconds kDownloadStallLimit{60000};

// How one download is made beyond its URL and destination.
struct DownloadOptions {
  // No byte received for this long ends the transfer as failed.
  std::chrono::milliseconds stallLimit = kDownloadStallLimit;
  // When true the destination must not exist yet: it is created new, readable
  // and writable by its owner only, and any existing file or link there makes
  // the download fail before any traffic. When false an existing regular file
  // is truncated and written over (never a link: that fails).
  bool createNew = false;
  // Read on the calling thread while the transfer runs; once another thread
  // sets it, the transfer ends as failed within about a second.
  const std::atomic<bool>* cancel = nullptr;
  // When present, receives on success the SHA-256 of exactly the bytes
  // written to the destination (64 lowercase hex characters, as Sha256File
  // gives), so that the file need not be read again; empty on failure.
  std::string* sha256 = nullptr;
};

// Fetches `url` into the file `destination`, creating its missing parent
// folders first. Only http and https are spoken, for the request and for
// every redirect, and a request made over https is never redirected to plain
// http. Server certificates are checked against the same trusted authorities
// as the account connection (platform/ca_store.h). Blocks the calling thread
// until the transfer ends; nothing is shared between calls, so any thread may
// call it.
//
// `progress`, when present and not empty, is called on the calling thread with
// the fraction of the body received so far (0.0 to 1.0) every time the
// transfer advances, but only once the server has announced the body's
// length; it is not throttled.
//
// Returns true when the whole body was written. On failure returns false and,
// when `error` is present, fills it with a text for a person to read (its
// first line is a summary; later lines name the URL). `error` is cleared on
// entry and stays empty on success. A failed transfer deletes the destination;
// only when the downloader itself cannot be set up is an empty file left.
bool DownloadFile(const std::string& url, const std::string& destination,
                  const std::function<void(double)>* progress = nullptr, std::string* error = nullptr);
bool DownloadFile(const std::string& url, const std::string& destination, const DownloadOptions& options,
                  const std::function<void(double)>* progress = nullptr, std::string* error = nullptr);

// Whether `url` names the https scheme (in any letter case): a download of it
// then only succeeds from a server whose certificate checked out, and its
// redirects stay on https.
bool IsHttpsUrl(const std::string& url);

}  // namespace cv
