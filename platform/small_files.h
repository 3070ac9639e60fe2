#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace cv::platform {

// Whole-file reads and writes of the small files the launcher keeps or reads
// (its per-user files, the settings file, a certificate bundle). Every call
// opens, uses and closes its file; none keeps state. Safe from any thread;
// two writers of one file must not run at the same time.

// Whether a link at the named path is followed. Files the launcher writes
// itself refuse links: nothing the user did not make may redirect them.
enum class LinkRule { kFollow, kRefuse };

enum class SmallFileStatus {
  kRead,            // `content` holds every byte of the file
  kMissing,         // no such file (also a link that leads nowhere)
  kLink,            // a link, and the rule was kRefuse
  kFolder,          // a folder where the file should be
  kNotRegularFile,  // a device, a FIFO, a socket
  kTooLarge,        // more bytes than the caller allows
  kUnreadable,      // any other failure (permissions, I/O error)
};

struct SmallFileRead {
  SmallFileStatus status = SmallFileStatus::kUnreadable;
  std::string content;  // only when status is kRead
  std::string error;    // the system's reason, when status is kUnreadable
};

// Reads the whole regular file at `path` when it holds at most `maxBytes`.
// Never blocks on a FIFO or device and never throws.
SmallFileRead ReadSmallFile(const std::filesystem::path& path, std::size_t maxBytes, LinkRule links);

// A low-level description of why a read gave no content ("is a folder",
// "is larger than 65536 bytes"); empty for kRead.
std::string DescribeSmallFileStatus(const SmallFileRead& read, std::size_t maxBytes);

// Makes `content` the whole content of the file at `path`, readable and
// writable by the owner only. The bytes go to a new file beside it, which is
// then renamed over the name: readers see the old or the new content, never
// part of one, and nothing is ever written through a link or into another
// file that shares the name. A link or a folder at `path` is refused (false,
// nothing changed). The folder must exist. False with *error on failure.
bool ReplaceSmallFile(const std::filesystem::path& path, std::string_view content,
                      std::string* error = nullptr);

}  // namespace cv::platform
