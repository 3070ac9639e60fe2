/*
 * Reads a whole file up to a size limit, and replaces a file's content in one step, through Win32
 * handles. Reading opens the path once, asks the open handle what it is, and hands a chunk reader
 * to ReadWithinLimit. Replacing writes a temporary file in the target's folder, flushes and closes
 * it, then renames it over the target, so a failure before the rename leaves the old content in
 * place.
 */
#include "platform/small_files.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "platform/random.h"
#include "platform/small_file_read.h"
#include "platform/wide_text_win.h"

namespace cv::platform {

namespace {

class File {
 public:
  explicit File(HANDLE h) : h_(h) {}
  ~File() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  HANDLE get() const { return h_; }
  // Clears the member before closing, so that the destructor does not close the handle again, and
  // reports a failed close, which the destructor cannot do.
  bool Close() {
    const HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h == INVALID_HANDLE_VALUE || ::CloseHandle(h) != 0;
  }

 private:
  HANDLE h_;
};

bool WriteAll(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit count, so a pass writes at most 1 GiB: 2.5 GiB of content needs at
    // least three.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

std::string LastErrorText() { return SystemErrorText(::GetLastError()); }

}  // namespace

SmallFileRead ReadSmallFile(const std::filesystem::path& path, std::size_t maxBytes, LinkRule links) {
  SmallFileRead result;
  // Folders open only with backup semantics; a reparse point (a link or a
  // junction) is opened itself, not its target, when links are refused.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (links == LinkRule::kRefuse) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  File file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, flags, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME) {
      result.status = SmallFileStatus::kMissing;
    } else {
      result.error = SystemErrorText(err);
    }
    return result;
  }
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
    result.status = SmallFileStatus::kNotRegularFile;
    return result;
  }
  // Attributes and size come from the open handle rather than from the path, so they describe the
  // file that is read even if the path is replaced meanwhile.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) {
    result.error = LastErrorText();
    return result;
  }
  // Tested before the folder case because a junction carries both attributes.
  if (links == LinkRule::kRefuse && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    result.status = SmallFileStatus::kLink;
    return result;
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    result.status = SmallFileStatus::kFolder;
    return result;
  }
  // The size comes in two 32-bit halves: high 1 and low 5 give 4294967301.
  const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > maxBytes) {
    result.status = SmallFileStatus::kTooLarge;
    return result;
  }
  ReadWithinLimit(
      size, maxBytes,
      [&](char* into, std::size_t count, std::string* error) -> long long {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30));
        DWORD n = 0;
        if (!::ReadFile(file.get(), into, want, &n, nullptr)) {
          *error = LastErrorText();
          return -1;
        }
        return n;
      },
      result);
  return result;
}

bool ReplaceSmallFile(const std::filesystem::path& path, std::string_view content, std::string* error) {
  auto fail = [&](const std::string& text) {
    if (error != nullptr) *error = path.string() + " " + text;
    return false;
  };
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return fail("is a link, which is left alone");
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return fail("is a folder");
  } else if (::GetLastError() != ERROR_FILE_NOT_FOUND) {
    // A missing file is fine, since the rename creates it, but a missing folder gives
    // ERROR_PATH_NOT_FOUND and ends here.
    return fail("could not be examined (" + LastErrorText() + ")");
  }

  // The later rename does not allow copying, so both names must be on one volume. A bare file name
  // has an empty parent and uses the current folder.
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  // A new file of a random name beside the target (CREATE_NEW never opens an
  // existing one); the folder's inherited permissions keep it the user's.
  std::filesystem::path temporary;
  HANDLE made = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 16 && made == INVALID_HANDLE_VALUE; ++attempt) {
    std::uint64_t tag = 0;
    if (!RandomBytes(&tag, sizeof tag)) return fail("could not be written (no random name)");
    temporary = folder / (L"." + path.filename().wstring() + L"." + std::to_wstring(tag));
    made = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED, nullptr);
    if (made == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS)
      return fail("could not be written (" + LastErrorText() + ")");
  }
  File file(made);
  if (file.get() == INVALID_HANDLE_VALUE) return fail("could not be written (no free temporary name)");
  // The error text is taken first, since closing and deleting can overwrite the last error. The
  // handle is closed before the delete because it was opened without sharing, which would block
  // it.
  auto discard = [&](const std::string& text) {
    const std::string why = LastErrorText();
    file.Close();
    ::DeleteFileW(temporary.c_str());
    return fail(text + " (" + why + ")");
  };
  // Flushed before the rename, so that the target's name does not come to stand for content still
  // waiting in the system's cache.
  if (!WriteAll(file.get(), content) || !::FlushFileBuffers(file.get()))
    return discard("could not be written");
  // The rename would fail with a sharing violation while this handle is open, so it cannot be left
  // to the destructor.
  if (!file.Close()) {
    const std::string why = LastErrorText();
    ::DeleteFileW(temporary.c_str());
    return fail("could not be written (" + why + ")");
  }
  if (!::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const std::string why = LastErrorText();
    ::DeleteFileW(temporary.c_str());
    return fail("could not be replaced (" + why + ")");
  }
  return true;
}

}  // namespace cv::platform
