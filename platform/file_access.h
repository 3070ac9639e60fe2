#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

namespace cv::platform {

// The file operations archive extraction writes and reads game files with:
// positioned reads and writes on an open file (any number of threads may use
// one open file at once), mappings of a whole file, and the few path
// operations around them. Failures give the system's reason as a text.

enum class FileKind {
  kMissing,  // nothing at the path, or it could not be looked at (for a
             // followed link: it leads nowhere)
  kRegular,
  kFolder,
  kLink,   // a symbolic link (on Windows any reparse point), not followed
  kOther,  // a FIFO, a device, a socket
};

struct FileInfo {
  FileKind kind = FileKind::kMissing;
  std::uint64_t size = 0;  // for a regular file
};

// Whether a link at the path itself is described or the place it leads to.
enum class FollowLinks { kNo, kYes };

// What is at `path`.
FileInfo InspectPath(const std::filesystem::path& path, FollowLinks follow);

// An open file; closed when destroyed. Positioned reads and writes do not
// move a shared position, so threads do not disturb each other.
class FileHandle {
 public:
  FileHandle() = default;
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  bool is_open() const { return native_ != -1; }

  // Reads up to `size` bytes at `offset`: the count read, 0 at the end of the
  // file, -1 on failure.
  std::int64_t ReadAt(void* data, std::size_t size, std::uint64_t offset) const;
  // Writes all of `size` bytes at `offset`.
  bool WriteAt(const void* data, std::size_t size, std::uint64_t offset, std::string* why);
  // Cuts the file to `size` bytes or lengthens it with zeros.
  bool SetLength(std::uint64_t size, std::string* why);
  // The permission bits, where the system has them; elsewhere nothing
  // happens (a Windows owner keeps the right to replace the file).
  void SetMode(unsigned mode);
  // The time of the last change; the time of the last access becomes now.
  void SetModifiedTime(std::time_t mtime);
  FileInfo Info() const;
  // Closes now; false with `why` when the close reported a failure (a
  // delayed write error).
  bool Close(std::string* why);

 private:
  friend class FileAccess;
  explicit FileHandle(std::intptr_t native) : native_(native) {}
  void Release();              // closes the file when one is open
  std::intptr_t native_ = -1;  // a descriptor, or a Windows HANDLE
};

// Opens an existing file for positioned reads (a link is followed). An
// unopened handle with `why` on failure.
FileHandle OpenForReading(const std::filesystem::path& path, std::string* why);

enum class CreateRule {
  kOpenOrCreate,  // an existing file is opened as it is (not cut)
  kNewOnly,       // fails when anything is at the path already
};

// Opens the regular file at `path` for reading and writing, making it when
// it is missing. A link at the path is never followed and a FIFO or device
// never waited for: both are refused ("not a regular file"), as is a folder.
// A file made here is readable and writable by the owner, and by others as
// the process's creation mask allows.
FileHandle OpenForWriting(const std::filesystem::path& path, CreateRule rule, std::string* why);

enum class ReserveResult {
  kReserved,     // the file is `size` bytes long and its blocks are given
  kNoRoom,       // the disk is full (`why` says so)
  kUnsupported,  // the file system cannot; nothing changed
};

// Gives the file its blocks for `size` bytes and makes it that long, so that
// later writes into them (also through a mapping) cannot meet a full disk.
ReserveResult ReserveLength(FileHandle& file, std::uint64_t size, std::string* why);

// A mapping of the first `size` bytes of an open file into memory; unmapped
// when destroyed. Empty when the file could not be mapped (the callers then
// read and write without one) and for size 0.
class FileView {
 public:
  FileView() = default;
  ~FileView();
  FileView(FileView&& other) noexcept;
  FileView& operator=(FileView&& other) noexcept;
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;

  unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  friend class FileAccess;
  void Release();  // unmaps the view when there is one
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Read-only, private to the caller; the file must not be shortened while it
// is mapped.
FileView MapForReading(const FileHandle& file, std::uint64_t size);
// Writable and shared with the file; the file (opened for writing) must be at
// least `size` bytes long.
FileView MapForWriting(FileHandle& file, std::uint64_t size);

// Removes the file or link at `path` (a link itself, never what it leads to).
bool RemoveFile(const std::filesystem::path& path, std::string* why);

// Sets a folder's permission bits where the system has them.
void SetPathMode(const std::filesystem::path& path, unsigned mode);

// Makes a symbolic link at `path` holding `text`, with `mtime` as its own
// time of last change when given. Windows keeps links for administrators and
// developer mode, so there it always fails: an archive that holds one fails
// to install instead of being half written.
bool MakeLink(const std::string& text, const std::filesystem::path& path, std::optional<std::time_t> mtime,
              std::string* why);

}  // namespace cv::platform
