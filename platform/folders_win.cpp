#include "platform/folders.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace cv::platform {

std::filesystem::path LocalAppData() {
  wchar_t* known = nullptr;
  std::filesystem::path folder;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known)) && known != nullptr) {
    folder = std::filesystem::path(known);
  }
  ::CoTaskMemFree(known);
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

std::filesystem::path TempFolder() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::temp_directory_path(ec);
  if (ec) {
    return {};
  }
  return p;
}

}  // namespace cv::platform
