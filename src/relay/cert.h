// The relay's TLS certificate: loaded from PEM files, or created once as a
// self-signed ECDSA P-256 certificate in the data directory and reused.
//
// Files in the data directory: "cert.pem" (mode 0644) and "key.pem" (mode
// 0600). Any thread. Errors: "relay: certificate: " + cause.
#pragma once

#include <string>

#include "base/error.h"

namespace tavmir::relay {

struct CertFiles {
  std::string certFile;
  std::string keyFile;
  std::string pin;  // SHA-256 of the leaf certificate's DER, lowercase hex
};

// EnsureCertificate returns certFile/keyFile when certFile is set (keyFile
// is then required), otherwise the files in dataDir, created when missing.
[[nodiscard]] Result<CertFiles> EnsureCertificate(const std::string& certFile, const std::string& keyFile,
                                                  const std::string& dataDir);

// CertificatePin computes the pin of the first certificate in a PEM file.
[[nodiscard]] Result<std::string> CertificatePin(const std::string& pemFile);

}  // namespace tavmir::relay
