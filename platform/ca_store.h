#pragma once

#include <string>
#include <vector>

namespace cv::platform {

// The certificate authorities this system trusts for TLS, each as the DER
// bytes of one certificate, in the store's order. Entries are not checked
// here; the caller parses each on its own and skips those it cannot read.
// Returns false when no store could be opened (with *error when asked for);
// an opened store that holds nothing gives true and an empty list.
//
// On Linux the store is the PEM bundle named by SSL_CERT_FILE when that is
// set, otherwise the first existing of the usual distribution bundles.
bool LoadSystemCaCertificates(std::vector<std::string>* certificates, std::string* error = nullptr);

}  // namespace cv::platform
