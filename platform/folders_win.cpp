#include "platform/folders.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/random.h"
#include "platform/wide_text_win.h"

namespace cv::platform {

namespace {

std::filesystem::path KnownFolder(REFKNOWNFOLDERID id) {
  wchar_t* known = nullptr;
  std::filesystem::path folder;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &known)) && known != nullptr) {
    folder = std::filesystem::path(known);
  }
  ::CoTaskMemFree(known);
  return folder;
}

// The current user's SID in its text form ("S-1-5-21-..."); empty when the
// process token cannot be read.
std::wstring CurrentUserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> info(size);
  std::wstring text;
  if (size > 0 && ::GetTokenInformation(token, TokenUser, info.data(), size, &size)) {
    wchar_t* sid = nullptr;
    if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid, &sid)) {
      text = sid;
      ::LocalFree(sid);
    }
  }
  ::CloseHandle(token);
  return text;
}

}  // namespace

std::filesystem::path LocalAppData() {
  std::filesystem::path folder = KnownFolder(FOLDERID_LocalAppData);
  if (!folder.empty()) return folder;
  // Without a profile's known folder (a service account, a broken profile)
  // the environment still names the folder.
  const wchar_t* env = ::_wgetenv(L"LOCALAPPDATA");
  if (env != nullptr && std::filesystem::path(env).is_absolute()) return std::filesystem::path(env);
  return {};
}

std::filesystem::path ProgramFolder() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    // The name was cut short: try again with more room.
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
  return std::filesystem::path(buffer).parent_path();
}

// The user's profile folder (C:\\Users\\NAME), Windows's home folder.
std::filesystem::path UserHomeFolder() {
  std::filesystem::path folder = KnownFolder(FOLDERID_Profile);
  if (folder.empty() || !folder.is_absolute() || folder == folder.root_path()) return {};
  return folder;
}

// Windows has no per-session folder of the user's own; callers fall back to
// the launcher's data folder, which sits in the user's profile.
std::filesystem::path UserRuntimeFolder() { return {}; }

std::filesystem::path MakePrivateFolder(const std::filesystem::path& parent, const std::string& prefix,
                                        std::string* error) {
  auto fail = [&](const std::string& text) {
    if (error != nullptr) *error = "could not make a private folder in " + parent.string() + ": " + text;
    return std::filesystem::path();
  };
  const std::wstring user = CurrentUserSid();
  if (user.empty()) return fail("the current user is unknown");
  // Only the user, nothing inherited from the parent: a protected DACL with
  // one entry that the folder's contents inherit.
  const std::wstring sddl = L"D:P(A;OICI;FA;;;" + user + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                              nullptr))
    return fail(SystemErrorText(::GetLastError()));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const std::wstring stem = WideFromNarrow(prefix);
  std::filesystem::path made;
  std::string why = "no free name";
  for (int attempt = 0; attempt < 16 && made.empty(); ++attempt) {
    std::uint64_t tag = 0;
    if (!RandomBytes(&tag, sizeof tag)) {
      why = "no random name";
      break;
    }
    const std::filesystem::path candidate = parent / (stem + std::to_wstring(tag));
    // CreateDirectoryW fails on an existing name, so the folder is new.
    if (::CreateDirectoryW(candidate.c_str(), &attributes)) {
      made = candidate;
    } else if (::GetLastError() != ERROR_ALREADY_EXISTS) {
      why = SystemErrorText(::GetLastError());
      break;
    }
  }
  ::LocalFree(descriptor);
  if (made.empty()) return fail(why);
  return made;
}

std::FILE* OpenFileForWriting(const std::filesystem::path& path, bool createNew) {
  // A reparse point (link, junction) at the name is opened itself, never
  // followed; anything but a plain disk file is refused. New files take the
  // folder's inherited permissions, which in the user's profile are the
  // user's own.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           createNew ? CREATE_NEW : OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    errno = err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS      ? EEXIST
            : err == ERROR_ACCESS_DENIED                                 ? EACCES
            : err == ERROR_PATH_NOT_FOUND || err == ERROR_FILE_NOT_FOUND ? ENOENT
                                                                         : EIO;
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      !::SetEndOfFile(h)) {
    ::CloseHandle(h);
    errno = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? ELOOP : EINVAL;
    return nullptr;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | _O_WRONLY);
  if (fd < 0) {
    ::CloseHandle(h);
    return nullptr;
  }
  std::FILE* file = ::_fdopen(fd, "wb");
  if (file == nullptr) ::_close(fd);
  return file;
}

}  // namespace cv::platform
