/*
 * Copies the X.509 certificates of the Windows ROOT store into the caller's list as DER bytes,
 * which stay valid after the store is closed.
 */
#include <windows.h>

#include <wincrypt.h>

#include "platform/ca_store.h"
#include "platform/wide_text_win.h"

namespace cv::platform {

bool LoadSystemCaCertificates(std::vector<std::string>* certificates, std::string* error) {
  certificates->clear();
  // The current user's "ROOT" store also shows the machine's trusted roots.
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) {
    if (error) *error = "could not open the ROOT certificate store: " + SystemErrorText(::GetLastError());
    return false;
  }
  PCCERT_CONTEXT cert = nullptr;
  // Each call frees the context passed in, so no certificate needs its own release; leaving the
  // loop early would leak the current one.
  while ((cert = ::CertEnumCertificatesInStore(store, cert)) != nullptr) {
    if (cert->dwCertEncodingType & X509_ASN_ENCODING && cert->pbCertEncoded != nullptr &&
        cert->cbCertEncoded > 0) {
      certificates->emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
    }
  }
  ::CertCloseStore(store, 0);
  return true;
}

}  // namespace cv::platform
