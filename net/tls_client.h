#pragma once

#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <memory>
#include <string>

#include "platform/socket.h"

namespace cv {

class ReceiveBuffer;

// The shared TLS client configuration: TLS 1.2 minimum (1.3 enabled), the
// process's one random generator, the trusted authorities, and verification
// required (chain and host name). Built by CreateTlsClientContext; used by one
// thread at a time (the ServerClient's mutex ensures it). The configuration
// refers to caChain, so the object never moves once built.
class TlsClientContext {
 public:
  TlsClientContext();
  ~TlsClientContext();
  TlsClientContext(const TlsClientContext&) = delete;
  TlsClientContext& operator=(const TlsClientContext&) = delete;

  mbedtls_ssl_config config;
  mbedtls_x509_crt caChain;
};

// One TLS session over a connected socket; owned by a FramedConnection.
class TlsSession {
 public:
  TlsSession();
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  mbedtls_ssl_context ssl;
  // Copy of the owning connection's socket and its receive buffer, which
  // outlives the session; the transport callbacks use them.
  platform::SocketHandle socket = platform::kInvalidSocket;
  ReceiveBuffer* received = nullptr;
};

// Frees what `slot` holds, then builds a new context into it. With an empty
// `caBundlePath` the system's trusted store supplies the authorities;
// otherwise the PEM/DER file at that path, which must parse completely. On
// failure the slot stays empty and *error, when asked for, says why.
bool CreateTlsClientContext(std::unique_ptr<TlsClientContext>& slot, const std::string& caBundlePath,
                            std::string* error = nullptr);

// mbedTLS's description of `code`, or "mbedtls error <code>" when it has none.
std::string TlsErrorText(int code);

}  // namespace cv
