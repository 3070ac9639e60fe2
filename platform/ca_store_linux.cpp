#include <mbedtls/base64.h>

#include <cstdlib>

#include "platform/ca_store.h"
#include "platform/small_files.h"

namespace cv::platform {

namespace {

constexpr const char* kBundleCandidates[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/ssl/cert.pem",
};

// The distribution bundles hold a few hundred kilobytes.
constexpr std::size_t kMaxBundleBytes = 16 * 1024 * 1024;

// Base64 body of one PEM block -> DER bytes; false when it does not decode.
bool DecodeBase64(const std::string& text, std::string* der) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') compact.push_back(c);
  }
  size_t needed = 0;
  const auto* src = reinterpret_cast<const unsigned char*>(compact.data());
  int rc = mbedtls_base64_decode(nullptr, 0, &needed, src, compact.size());
  if (rc != 0 && rc != MBEDTLS_ERR_BASE64_BUFFER_TOO_SMALL) return false;
  der->assign(needed, '\0');
  size_t written = 0;
  if (mbedtls_base64_decode(reinterpret_cast<unsigned char*>(der->data()), der->size(), &written, src,
                            compact.size()) != 0)
    return false;
  der->resize(written);
  return written > 0;
}

}  // namespace

bool LoadSystemCaCertificates(std::vector<std::string>* certificates, std::string* error) {
  certificates->clear();
  std::string text;
  const char* env = std::getenv("SSL_CERT_FILE");
  if (env != nullptr && *env != '\0') {
    // An explicit choice is used or fails; it never falls back to the defaults.
    SmallFileRead read = ReadSmallFile(env, kMaxBundleBytes, LinkRule::kFollow);
    if (read.status != SmallFileStatus::kRead) {
      if (error) {
        *error = std::string("The SSL_CERT_FILE environment variable names ") + env + ", which " +
                 DescribeSmallFileStatus(read, kMaxBundleBytes) + "; it must name a file of certificates.";
      }
      return false;
    }
    text = std::move(read.content);
  } else {
    bool found = false;
    for (const char* candidate : kBundleCandidates) {
      SmallFileRead read = ReadSmallFile(candidate, kMaxBundleBytes, LinkRule::kFollow);
      if (read.status == SmallFileStatus::kRead) {
        text = std::move(read.content);
        found = true;
        break;
      }
    }
    if (!found) return false;
  }

  static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
  static const std::string kEnd = "-----END CERTIFICATE-----";
  size_t pos = text.find(kBegin);
  if (pos == std::string::npos) {
    // A bundle without PEM armour is taken as one DER certificate.
    if (!text.empty()) certificates->push_back(std::move(text));
    return true;
  }
  while (pos != std::string::npos) {
    size_t bodyStart = pos + kBegin.size();
    size_t end = text.find(kEnd, bodyStart);
    if (end == std::string::npos) break;
    // A block whose body holds another BEGIN line is damaged up to there.
    size_t nested = text.find(kBegin, bodyStart);
    if (nested != std::string::npos && nested < end) {
      pos = nested;
      continue;
    }
    std::string der;
    if (DecodeBase64(text.substr(bodyStart, end - bodyStart), &der)) certificates->push_back(std::move(der));
    pos = text.find(kBegin, end + kEnd.size());
  }
  return true;
}

}  // namespace cv::platform
