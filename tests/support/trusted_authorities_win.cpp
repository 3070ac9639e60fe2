/*
 * Adds the certificates of a PEM bundle to the current user's ROOT store and takes them out again
 * on destruction. The constructor decodes the bundle to DER and records in added_ just those it
 * put there itself; the destructor looks up each of these by its bytes and deletes it.
 */
#include <windows.h>

#include <wincrypt.h>

#include "support/test_util.h"
#include "support/tls_peers.h"

namespace cvtest {
namespace {

// The DER bytes of each certificate of a PEM bundle.
std::vector<std::string> Certificates(const std::string& pem) {
  std::vector<std::string> out;
  const std::string begin = "-----BEGIN CERTIFICATE-----";
  const std::string end = "-----END CERTIFICATE-----";
  for (size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at + 1)) {
    const size_t stop = pem.find(end, at);
    if (stop == std::string::npos) break;
    const std::string one = pem.substr(at, stop + end.size() - at);
    // The first call, with no buffer, only reports the size needed; the second decodes into a
    // buffer of that size.
    DWORD size = 0;
    if (!::CryptStringToBinaryA(one.c_str(), static_cast<DWORD>(one.size()), CRYPT_STRING_BASE64HEADER,
                                nullptr, &size, nullptr, nullptr))
      return {};
    std::string der(size, '\0');
    if (!::CryptStringToBinaryA(one.c_str(), static_cast<DWORD>(one.size()), CRYPT_STRING_BASE64HEADER,
                                reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr))
      return {};
    der.resize(size);
    out.push_back(der);
  }
  return out;
}

}  // namespace

TrustedAuthorities::TrustedAuthorities(const std::string& pemFile) {
  const std::vector<std::string> certificates = Certificates(ReadFileText(pemFile));
  if (certificates.empty()) return;
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return;
  ok_ = true;
  for (const std::string& der : certificates) {
    // CERT_STORE_ADD_NEW refuses a certificate already in the store. Such a one isn't recorded in
    // added_, so the destructor leaves the user's own copy alone.
    if (::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                           reinterpret_cast<const BYTE*>(der.data()),
                                           static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, nullptr)) {
      added_.push_back(der);
    } else if (::GetLastError() != static_cast<DWORD>(CRYPT_E_EXISTS)) {
      ok_ = false;  // one already there stays, and stays trusted
    }
  }
  ::CertCloseStore(store, 0);
}

TrustedAuthorities::~TrustedAuthorities() {
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return;
  for (const std::string& der : added_) {
    PCCERT_CONTEXT wanted = ::CertCreateCertificateContext(
        X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
    if (wanted == nullptr) continue;
    // CERT_FIND_EXISTING needs a certificate context to compare with, which is why one is built
    // from the saved bytes first.
    PCCERT_CONTEXT found =
        ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr);
    if (found != nullptr) ::CertDeleteCertificateFromStore(found);  // frees `found`
    ::CertFreeCertificateContext(wanted);
  }
  ::CertCloseStore(store, 0);
}

}  // namespace cvtest
