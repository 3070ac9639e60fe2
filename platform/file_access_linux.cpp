/*
 * Implements the file service on Linux with raw descriptors: handles do positioned reads and
 * writes, views own a memory mapping, and path functions inspect, link and remove names. A handle
 * keeps its descriptor in native_, where -1 means not open. FileAccess wraps a new descriptor or
 * mapping in its owning type, and Release gives it back. Failures come back as return values, with
 * the errno text in *why where a caller passes one.
 */
#include "platform/file_access.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/file_access_parts.h"

namespace cv::platform {

namespace {

int Fd(const FileHandle& file) { return static_cast<int>(FileAccess::Native(file)); }

void SetWhy(std::string* why, int err) {
  if (why) *why = std::strerror(err);
}

// Only a regular file gets its size filled in; st_size of a folder or link is not a content
// length.
FileInfo Describe(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.kind = FileKind::kRegular;
    info.size = static_cast<std::uint64_t>(st.st_size);
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = FileKind::kFolder;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = FileKind::kLink;
  } else {
    info.kind = FileKind::kOther;
  }
  return info;
}

FileView Map(int fd, std::uint64_t size, int protection, int flags) {
  // mmap refuses length 0, and where size_t has 32 bits a larger size would be cut by the cast: 4
  // GiB + 1 would map a single byte.
  if (size == 0 || size > SIZE_MAX) return {};
  void* map = ::mmap(nullptr, static_cast<std::size_t>(size), protection, flags, fd, 0);
  if (map == MAP_FAILED) return {};
  return FileAccess::View(map, static_cast<std::size_t>(size));
}

}  // namespace

FileInfo InspectPath(const std::filesystem::path& path, FollowLinks follow) {
  struct stat st {};
  // Only lstat can report kLink; stat describes the target, so a dangling link fails there and
  // gives the default FileInfo.
  const int rc = follow == FollowLinks::kYes ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return FileInfo{};
  return Describe(st);
}

void FileHandle::Release() {
  if (native_ != -1) ::close(static_cast<int>(std::exchange(native_, -1)));
}

// Makes one successful pread at most, so the count may be less than `size`; 0 means end of file
// and -1 an error. Only an interrupted call is repeated.
std::int64_t FileHandle::ReadAt(void* data, std::size_t size, std::uint64_t offset) const {
  while (true) {
    const ssize_t n = ::pread(static_cast<int>(native_), data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool FileHandle::WriteAt(const void* data, std::size_t size, std::uint64_t offset, std::string* why) {
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(static_cast<int>(native_), at, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      SetWhy(why, errno);
      return false;
    }
    // pwrite may take only part of the data. With size 10 at offset 100 and 4 bytes taken, the
    // next round writes 6 bytes at offset 104.
    at += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool FileHandle::SetLength(std::uint64_t size, std::string* why) {
  if (::ftruncate(static_cast<int>(native_), static_cast<off_t>(size)) == 0) return true;
  SetWhy(why, errno);
  return false;
}

void FileHandle::SetMode(unsigned mode) { ::fchmod(static_cast<int>(native_), static_cast<mode_t>(mode)); }

void FileHandle::SetModifiedTime(std::time_t mtime) {
  // The first entry is the access time, set to now; the second is the modification time in whole
  // seconds.
  const timespec times[2] = {{0, UTIME_NOW}, {mtime, 0}};
  ::futimens(static_cast<int>(native_), times);
}

FileInfo FileHandle::Info() const {
  struct stat st {};
  if (::fstat(static_cast<int>(native_), &st) != 0) return FileInfo{FileKind::kOther, 0};
  return Describe(st);
}

bool FileHandle::Close(std::string* why) {
  // The handle forgets the descriptor before closing, since Linux frees the number even when close
  // reports an error; a second close could hit another file.
  const int fd = static_cast<int>(std::exchange(native_, -1));
  if (fd == -1 || ::close(fd) == 0) return true;
  SetWhy(why, errno);
  return false;
}

FileHandle OpenForReading(const std::filesystem::path& path, std::string* why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) SetWhy(why, errno);
  return FileAccess::Make(fd);
}

FileHandle OpenForWriting(const std::filesystem::path& path, CreateRule rule, std::string* why) {
  // O_RDWR because a shared writable mapping needs read access too. There is no O_TRUNC, so an
  // existing file keeps its contents.
  int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  if (rule == CreateRule::kNewOnly) flags |= O_EXCL;
  FileHandle file = FileAccess::Make(::open(path.c_str(), flags, 0666));
  if (!file.is_open()) {
    SetWhy(why, errno);
    return file;
  }
  if (file.Info().kind != FileKind::kRegular) {
    if (why) *why = "not a regular file";
    // Returning an empty handle lets `file` go out of scope, which closes the descriptor.
    return FileHandle();
  }
  return file;
}

ReserveResult ReserveLength(FileHandle& file, std::uint64_t size, std::string* why) {
  // Mode 0 allocates the blocks and lengthens the file if it is shorter, but never shortens it.
  // Errors other than ENOSPC, such as EINVAL for size 0, give kUnsupported and leave *why alone.
  if (::fallocate(Fd(file), 0, 0, static_cast<off_t>(size)) == 0) return ReserveResult::kReserved;
  if (errno == ENOSPC) {
    SetWhy(why, errno);
    return ReserveResult::kNoRoom;
  }
  return ReserveResult::kUnsupported;
}

void FileView::Release() {
  if (data_) ::munmap(std::exchange(data_, nullptr), std::exchange(size_, 0));
}

FileView MapForReading(const FileHandle& file, std::uint64_t size) {
  return Map(Fd(file), size, PROT_READ, MAP_PRIVATE);
}

FileView MapForWriting(FileHandle& file, std::uint64_t size) {
  // MAP_SHARED carries writes through to the file. The file must already be `size` long: a mapping
  // does not lengthen it, and touching a page wholly past the end raises SIGBUS.
  return Map(Fd(file), size, PROT_READ | PROT_WRITE, MAP_SHARED);
}

bool RemoveFile(const std::filesystem::path& path, std::string* why) {
  if (::unlink(path.c_str()) == 0) return true;
  SetWhy(why, errno);
  return false;
}

void SetPathMode(const std::filesystem::path& path, unsigned mode) {
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

bool MakeLink(const std::string& text, const std::filesystem::path& path, std::optional<std::time_t> mtime,
              std::string* why) {
  if (::symlink(text.c_str(), path.c_str()) != 0) {
    SetWhy(why, errno);
    return false;
  }
  if (mtime) {
    // AT_SYMLINK_NOFOLLOW below stamps the link itself, not its target. The result is not checked,
    // so the link counts as made even if its time stays.
    const timespec times[2] = {{0, UTIME_NOW}, {*mtime, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  return true;
}

}  // namespace cv::platform
