/*
 * Implements the file service on Windows with Win32 handles, stored as integers in native_. Each
 * read and write carries its own offset, so the file pointer matters only while the length is
 * being changed. Opening for writing inspects the handle it got rather than the path, so the check
 * and later use concern the same file. Mapped views are owned apart from the file handle and
 * unmapped by their own Release. Errors become text through SetWhy, which needs GetLastError taken
 * before another call can replace it.
 */
#include "platform/file_access.h"

#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/file_access_parts.h"
#include "platform/wide_text_win.h"

namespace cv::platform {

namespace {

// INVALID_HANDLE_VALUE is -1, the value of an unopened FileHandle.
HANDLE Native(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }
HANDLE Handle(const FileHandle& file) { return Native(FileAccess::Native(file)); }
FileHandle Make(HANDLE h) { return FileAccess::Make(reinterpret_cast<std::intptr_t>(h)); }

void SetWhy(std::string* why, DWORD err) {
  if (why) *why = SystemErrorText(err);
}

// Splits a 64-bit offset into the two halves Win32 wants: 5 GiB (0x140000000) gives Offset
// 0x40000000 and OffsetHigh 1. On a handle opened without FILE_FLAG_OVERLAPPED the call still
// waits for its result.
OVERLAPPED At(std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

FileInfo Describe(DWORD attributes, std::uint64_t size) {
  // Tested before the folder bit, because a junction or a link to a folder carries both bits and
  // must count as a link.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return FileInfo{FileKind::kLink, 0};
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileInfo{FileKind::kFolder, 0};
  return FileInfo{FileKind::kRegular, size};
}

FileInfo DescribeHandle(HANDLE h) {
  // Pipes and consoles are sorted out first; the file information call below is meant for disk
  // files.
  if (::GetFileType(h) != FILE_TYPE_DISK) return FileInfo{FileKind::kOther, 0};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return FileInfo{FileKind::kOther, 0};
  return Describe(info.dwFileAttributes,
                  static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow);
}

// SetEndOfFile cuts or extends at the file pointer, so the pointer has to move first. It stays at
// the new end, which does not disturb ReadAt and WriteAt.
bool MoveEnd(HANDLE h, std::uint64_t size) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(size);
  return ::SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && ::SetEndOfFile(h);
}

FileView Map(HANDLE file, std::uint64_t size, DWORD protection, DWORD access) {
  if (size == 0 || size > SIZE_MAX) return {};
  // A maximum size of 0,0 means the file's present length, so an empty file cannot be mapped, and
  // a `size` beyond the end makes MapViewOfFile fail. Set the length before mapping.
  const HANDLE mapping = ::CreateFileMappingW(file, nullptr, protection, 0, 0, nullptr);
  if (mapping == nullptr) return {};
  // The view keeps the mapping alive on its own.
  void* view = ::MapViewOfFile(mapping, access, 0, 0, static_cast<SIZE_T>(size));
  ::CloseHandle(mapping);
  if (view == nullptr) return {};
  return FileAccess::View(view, static_cast<std::size_t>(size));
}

}  // namespace

FileInfo InspectPath(const std::filesystem::path& path, FollowLinks follow) {
  // The attributes come from the name itself, so a link is reported as a link and nothing is
  // opened.
  if (follow == FollowLinks::kNo) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return FileInfo{};
    return Describe(data.dwFileAttributes,
                    static_cast<std::uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow);
  }
  // Opening with no access rights follows links and opens folders too.
  const HANDLE h = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FileInfo{};
  const FileInfo info = DescribeHandle(h);
  ::CloseHandle(h);
  return info;
}

void FileHandle::Release() {
  if (native_ != -1) ::CloseHandle(Native(std::exchange(native_, -1)));
}

std::int64_t FileHandle::ReadAt(void* data, std::size_t size, std::uint64_t offset) const {
  OVERLAPPED at = At(offset);
  DWORD n = 0;
  // ReadFile counts in 32 bits, so one call asks for 1 GiB at most. A request for 3 GiB can thus
  // come back short well before the end of the file; callers go by the returned count.
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  // Reading at or past the end with an explicit offset fails with ERROR_HANDLE_EOF, which is
  // turned into 0, the same answer pread gives.
  if (!::ReadFile(Native(native_), data, want, &n, &at)) return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  return n;
}

bool FileHandle::WriteAt(const void* data, std::size_t size, std::uint64_t offset, std::string* why) {
  const auto* from = static_cast<const char*>(data);
  while (size > 0) {
    OVERLAPPED at = At(offset);
    DWORD n = 0;
    // Larger data goes out in pieces: 2.5 GiB is written as 1, 1 and 0.5 GiB when each call takes
    // its whole chunk.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!::WriteFile(Native(native_), from, chunk, &n, &at)) {
      SetWhy(why, ::GetLastError());
      return false;
    }
    from += n;
    offset += n;
    size -= n;
  }
  return true;
}

bool FileHandle::SetLength(std::uint64_t size, std::string* why) {
  if (MoveEnd(Native(native_), size)) return true;
  SetWhy(why, ::GetLastError());
  return false;
}

// Does nothing here: the mode bits are ignored.
void FileHandle::SetMode(unsigned) {}

void FileHandle::SetModifiedTime(std::time_t mtime) {
  // 100-nanosecond steps since 1601-01-01.
  const auto ticks =
      static_cast<std::uint64_t>(static_cast<std::int64_t>(mtime) * 10000000 + 116444736000000000LL);
  // FILETIME holds the tick count in two halves. An mtime of 0 (1970) gives 116444736000000000
  // ticks, and each further second adds 10000000.
  FILETIME written{static_cast<DWORD>(ticks & 0xffffffffu), static_cast<DWORD>(ticks >> 32)};
  // The access time becomes now, as on Linux; the null argument leaves the creation time as it
  // was.
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  ::SetFileTime(Native(native_), nullptr, &now, &written);
}

FileInfo FileHandle::Info() const { return DescribeHandle(Native(native_)); }

bool FileHandle::Close(std::string* why) {
  // Cleared before closing, so the destructor's Release finds -1 and does not close the handle
  // twice. Closing an unopened handle succeeds.
  const HANDLE h = Native(std::exchange(native_, -1));
  if (h == INVALID_HANDLE_VALUE || ::CloseHandle(h)) return true;
  SetWhy(why, ::GetLastError());
  return false;
}

FileHandle OpenForReading(const std::filesystem::path& path, std::string* why) {
  // Without FILE_SHARE_WRITE the open fails while someone has the file open for writing, and keeps
  // new writers out until it is closed. Others may still rename or delete it.
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) SetWhy(why, ::GetLastError());
  return Make(h);
}

FileHandle OpenForWriting(const std::filesystem::path& path, CreateRule rule, std::string* why) {
  // A reparse point (a link or a junction) is opened itself, never its
  // target, and then refused. Others may read the file while it is written,
  // but not write it: a running game that holds it open makes this fail.
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 rule == CreateRule::kNewOnly ? CREATE_NEW : OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    SetWhy(why, ::GetLastError());
    return FileHandle();
  }
  FileHandle file = Make(h);
  if (file.Info().kind != FileKind::kRegular) {
    if (why) *why = "not a regular file";
    // Leaving the function destroys `file`, which closes the refused handle.
    return FileHandle();
  }
  return file;
}

ReserveResult ReserveLength(FileHandle& file, std::uint64_t size, std::string* why) {
  // Lengthening a file on Windows gives it its blocks (the new part reads as
  // zeros), so a full disk shows here.
  if (MoveEnd(Handle(file), size)) return ReserveResult::kReserved;
  const DWORD err = ::GetLastError();
  // Any other error means only that space could not be reserved this way, so *why stays untouched
  // and the caller gets kUnsupported.
  if (err != ERROR_DISK_FULL && err != ERROR_HANDLE_DISK_FULL) return ReserveResult::kUnsupported;
  SetWhy(why, err);
  return ReserveResult::kNoRoom;
}

void FileView::Release() {
  size_ = 0;
  if (data_) ::UnmapViewOfFile(std::exchange(data_, nullptr));
}

FileView MapForReading(const FileHandle& file, std::uint64_t size) {
  return Map(Handle(file), size, PAGE_READONLY, FILE_MAP_READ);
}

FileView MapForWriting(FileHandle& file, std::uint64_t size) {
  // FILE_MAP_WRITE allows reading as well, and PAGE_READWRITE needs a file opened for both, as
  // OpenForWriting does.
  return Map(Handle(file), size, PAGE_READWRITE, FILE_MAP_WRITE);
}

bool RemoveFile(const std::filesystem::path& path, std::string* why) {
  // A link to a folder is removed as a folder (only the link goes).
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, so it must be ruled out before the bits are tested.
  // A real folder is no folderLink; it goes to DeleteFileW, which refuses it.
  const bool folderLink = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                          (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  if (folderLink ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str())) return true;
  SetWhy(why, ::GetLastError());
  return false;
}

void SetPathMode(const std::filesystem::path&, unsigned) {}

// Makes no link on Windows: it reports a missing privilege each time, so callers must handle the
// failure.
bool MakeLink(const std::string&, const std::filesystem::path&, std::optional<std::time_t>,
              std::string* why) {
  SetWhy(why, ERROR_PRIVILEGE_NOT_HELD);
  return false;
}

}  // namespace cv::platform
