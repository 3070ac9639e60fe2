#pragma once

#include <functional>
#include <string>

namespace cv {

// Sent as the User-Agent of every download.
extern const char kDownloadUserAgent[];

// Fetches `url` (HTTP or HTTPS, redirects followed) into the file
// `destination`, creating its missing parent folders first and truncating an
// existing file. Blocks the calling thread until the transfer ends; nothing
// is shared between calls, so any thread may call it.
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

}  // namespace cv
