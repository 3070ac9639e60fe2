#include "platform/window_activation.h"

#include <windows.h>

#include "platform/wide_text_win.h"

namespace cv::platform {
namespace {

constexpr wchar_t kShowRequestProperty[] = L"CorvessaVevururovazLauncher.ShowRequest";

struct OwnWindowSearch {
  std::wstring title;
  bool taken = false;
};

BOOL CALLBACK TakeFromWindow(HWND hwnd, LPARAM param) {
  auto* search = reinterpret_cast<OwnWindowSearch*>(param);
  DWORD pid = 0;
  ::GetWindowThreadProcessId(hwnd, &pid);
  if (pid != ::GetCurrentProcessId()) return TRUE;
  const int length = ::GetWindowTextLengthW(hwnd);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  text.resize(static_cast<std::size_t>(::GetWindowTextW(hwnd, text.data(), length + 1)));
  if (text != search->title) return TRUE;
  if (::RemovePropW(hwnd, kShowRequestProperty) != nullptr) search->taken = true;
  return TRUE;
}

}  // namespace

bool ActivateWindowByTitle(const std::string& title) {
  const std::wstring wide = WideFromUtf8(title);
  if (wide.empty()) return false;
  HWND window = ::FindWindowW(nullptr, wide.c_str());
  if (window == nullptr) return false;
  // The first program may take the foreground from this one, which the user
  // just started.
  DWORD owner = 0;
  ::GetWindowThreadProcessId(window, &owner);
  if (owner != 0) ::AllowSetForegroundWindow(owner);
  if (!::IsWindowVisible(window)) {
    // Shown from outside, the toolkit would still take the window for
    // hidden: its own program shows it when it collects the request.
    ::SetPropW(window, kShowRequestProperty, reinterpret_cast<HANDLE>(1));
    return true;
  }
  if (::IsIconic(window)) ::ShowWindow(window, SW_RESTORE);
  ::SetForegroundWindow(window);
  return true;
}

bool TakeShowRequest(const std::string& title) {
  OwnWindowSearch search;
  search.title = WideFromUtf8(title);
  if (search.title.empty()) return false;
  ::EnumWindows(TakeFromWindow, reinterpret_cast<LPARAM>(&search));
  return search.taken;
}

}  // namespace cv::platform
