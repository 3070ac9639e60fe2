#pragma once

#include <string>
#include <vector>

namespace cv::platform {

// The certificate authorities this system trusts for TLS, each as the DER
// bytes of one certificate, in the store's order. Entries are not checked
// here; the caller parses each on its own and skips those it cannot read.
// Returns false when no store could be opened; an opened store that holds
// nothing gives true and an empty list.
//
// On Linux the store is the PEM bundle named by SSL_CERT_FILE when that is
// set, otherwise the first of the usual distribution bundles that reads. A
// bundle must be a regular file (links are followed) of at most 16 MiB. When
// SSL_CERT_FILE names anything else, *error (when asked for) is a sentence
// naming the variable and the path; when no distribution bundle reads, it is
// left empty.
bool LoadSystemCaCertificates(std::vector<std::string>* certificates, std::string* error = nullptr);

}  // namespace cv::platform
