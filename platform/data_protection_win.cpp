#include "platform/data_protection.h"

#include <windows.h>

#include <dpapi.h>

#include <limits>

#include "platform/wide_text_win.h"

namespace cv::platform {
namespace {

void SetError(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

}  // namespace

// The blob is exactly what CryptProtectData gives: user scope, no additional
// entropy, never a prompt. The user's own DPAPI master key seals it, so
// `description` only labels the blob.
bool ProtectData(std::string_view plaintext, const std::string& description, std::vector<std::uint8_t>* blob,
                 std::string* error) {
  blob->clear();
  if (plaintext.size() > std::numeric_limits<DWORD>::max()) {
    SetError(error, "data too large to protect");
    return false;
  }
  DATA_BLOB in{static_cast<DWORD>(plaintext.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(plaintext.data()))};
  DATA_BLOB out{};
  const std::wstring label = WideFromUtf8(description);
  if (!::CryptProtectData(&in, label.empty() ? nullptr : label.c_str(), nullptr, nullptr, nullptr,
                          CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    SetError(error, "could not protect the data: " + SystemErrorText(::GetLastError()));
    return false;
  }
  blob->assign(out.pbData, out.pbData + out.cbData);
  ::LocalFree(out.pbData);
  return true;
}

bool UnprotectData(const std::vector<std::uint8_t>& blob, const std::string& /*description*/,
                   std::string* plaintext, std::string* error) {
  plaintext->clear();
  if (blob.empty() || blob.size() > std::numeric_limits<DWORD>::max()) {
    SetError(error, "no protected data");
    return false;
  }
  DATA_BLOB in{static_cast<DWORD>(blob.size()), const_cast<BYTE*>(blob.data())};
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    SetError(error, "could not open the protected data: " + SystemErrorText(::GetLastError()));
    return false;
  }
  plaintext->assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return true;
}

// The seal is the user's own DPAPI key, which a program cannot retire: there
// is no key of ours to forget. Blobs stay readable until their file goes.
bool ForgetProtectionKey(const std::string& /*description*/, std::string* /*error*/) { return true; }

}  // namespace cv::platform
