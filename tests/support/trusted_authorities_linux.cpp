/*
 * Points SSL_CERT_FILE at the given bundle, and on destruction puts back the saved value or unsets
 * the variable if there was none.
 */
#include <stdlib.h>

#include "support/tls_peers.h"

namespace cvtest {

TrustedAuthorities::TrustedAuthorities(const std::string& pemFile) {
  if (const char* v = getenv("SSL_CERT_FILE")) {
    hadPrevious_ = true;
    previous_ = v;
  }
  ok_ = setenv("SSL_CERT_FILE", pemFile.c_str(), 1) == 0;
}

TrustedAuthorities::~TrustedAuthorities() {
  if (hadPrevious_)
    setenv("SSL_CERT_FILE", previous_.c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");
}

}  // namespace cvtest
