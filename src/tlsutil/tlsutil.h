// Client-side TLS to the relay: TLS 1.3 only, with certificate pinning.
//
// Verification modes, decided by ClientConfig(pin, insecure):
//
//   pin not empty (after normalisation)  only the leaf certificate's SHA-256
//                                        fingerprint is compared with the pin;
//                                        chain, validity dates and names play
//                                        no part. A pin wins over insecure.
//   insecure                             no verification at all (local tests).
//   neither                              the system's trusted roots and the
//                                        host part of the dialled address
//                                        (DNS name or IP address).
//
// Pin normalisation: trim white space at both ends, lower-case, remove every
// ':' and blank; "AB:CD ..." and "ab cd ..." equal "abcd...". A pin that does
// not come out as 64 hexadecimal digits simply never matches.
//
// Dial errors (handshake):
//   "tlsutil: no certificate presented"            pin mode, no certificate
//   "tlsutil: certificate pin mismatch (got %s)"   %s = the leaf fingerprint
//   "tlsutil: certificate verify failed: <why>"    system-root mode, <why> is
//                                                  OpenSSL's verify error text
//   "tlsutil: handshake failed: <why>"             anything else (e.g. the
//                                                  server offers no TLS 1.3)
//   the context's error                            dial or handshake cancelled
//   DialTCP's errors                               connection not made
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net.h"

namespace tavmir::tlsutil {

inline constexpr std::string_view ErrNoCertificate = "tlsutil: no certificate presented";

// Fingerprint is SHA-256 over a certificate's DER bytes as 64 lowercase
// hexadecimal digits.
std::string Fingerprint(ByteView der);

// Config holds the TLS client settings (an OpenSSL context behind an opaque
// handle). Cheap to copy; copies share the settings. Built once per relay
// connection owner (host agent, viewer) and used from any thread.
class Config {
 public:
  Config();  // same as ClientConfig("", false)

  // Pin is the normalised pin ("" when not pinning).
  const std::string& Pin() const;
  bool Insecure() const;

  struct Impl;  // defined in tlsutil.cpp

 private:
  friend Config ClientConfig(std::string_view pin, bool insecure);
  friend class ConfigAccess;
  explicit Config(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// ClientConfig builds the settings for the relay connection. It does not
// fail; if the TLS library cannot set up a context, Dial reports it.
Config ClientConfig(std::string_view pin, bool insecure);

// Dial connects to address ("host:port"), runs the TLS handshake with cfg
// and returns the encrypted stream. The server name indication is the host
// part when it is a name, not an IP address. Cancelling ctx (or its deadline)
// ends a dial or handshake in progress with the context's error.
//
// The stream follows base::Stream: one thread reads, other threads write
// (each Write whole, under the caller's own write lock), Close from any
// thread wakes a blocked Read with "use of closed network connection". A
// read deadline gives "i/o timeout", the peer's TLS close (or end of the
// connection at a record boundary) gives "EOF".
[[nodiscard]] Result<std::unique_ptr<base::Stream>> Dial(std::string_view address, const Config& cfg,
                                                         const base::Context& ctx);

}  // namespace tavmir::tlsutil
