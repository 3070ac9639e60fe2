/*
 * Converts between UTF-8 and the wide text of the Windows API, quotes command-line arguments and
 * words system errors. The conversions go through ToWide and FromWide, which call the system
 * twice, first to measure and then to fill. An empty result stands for both empty input and a
 * failed conversion, so a caller that must tell them apart has to check its input.
 */
#include "platform/wide_text_win.h"

#include <windows.h>

namespace cv::platform {
namespace {

std::wstring ToWide(UINT codePage, std::string_view text) {
  // The API takes lengths as int and fails on a length of zero.
  if (text.empty() || text.size() > 0x7fffffff) return {};
  const int size = static_cast<int>(text.size());
  const int n = ::MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  if (::MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), n) != n)
    return {};
  return wide;
}

std::string FromWide(UINT codePage, std::wstring_view text) {
  if (text.empty() || text.size() > 0x7fffffff) return {};
  const int size = static_cast<int>(text.size());
  // A character the code page lacks would be replaced by a look-alike or '?',
  // which names some other file: that counts as no conversion.
  BOOL lossy = FALSE;
  // For UTF-8 the API rejects both the best-fit flag and a lossy-output pointer, so unpaired
  // surrogates are caught by WC_ERR_INVALID_CHARS instead.
  const bool utf8 = codePage == CP_UTF8;
  const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  BOOL* lossyOut = utf8 ? nullptr : &lossy;
  const int n = ::WideCharToMultiByte(codePage, flags, text.data(), size, nullptr, 0, nullptr, lossyOut);
  if (n <= 0 || lossy) return {};
  std::string narrow(static_cast<std::size_t>(n), '\0');
  if (::WideCharToMultiByte(codePage, flags, text.data(), size, narrow.data(), n, nullptr, lossyOut) != n ||
      lossy)
    return {};
  return narrow;
}

}  // namespace

std::wstring WideFromNarrow(std::string_view text) { return ToWide(CP_UTF8, text); }
std::string NarrowFromWide(std::wstring_view text) { return FromWide(CP_UTF8, text); }
std::wstring WideFromUtf8(std::string_view text) { return ToWide(CP_UTF8, text); }
std::string Utf8FromWide(std::wstring_view text) { return FromWide(CP_UTF8, text); }

// One argument as the C runtime's command-line parser reads it back: bare
// when it holds no blank or quote, otherwise quoted, with backslashes doubled
// only where they precede a quote.
std::wstring QuoteArgument(const std::wstring& arg) {
  // An empty argument must be quoted, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // The held backslashes are doubled and one more escapes the quote: one backslash before a
    // quote becomes three. Before other characters they go out as they were.
    if (c == L'"')
      out.append(backslashes * 2 + 1, L'\\');
    else
      out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  // Doubled because the closing quote follows: a folder path ending in one backslash gets two,
  // which keeps that quote from being read as escaped.
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::string SystemErrorText(unsigned long code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system stores its own buffer's address through this argument, to be
  // released with LocalFree. Inserts are ignored because no arguments are supplied for them.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) text = Utf8FromWide(std::wstring_view(buffer, n));
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  // Covers codes without a message and failed conversions: code 5 would give "system error 5".
  if (text.empty()) text = "system error " + std::to_string(code);
  return text;
}

}  // namespace cv::platform
