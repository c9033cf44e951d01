// Windows side of the TLS stream: non-blocking mode, readiness waits and
// the socket writer.
//
// Waits use WSAPoll in slices of 50 ms and look at the closed flag between
// them (shutting a socket down from another thread does not wake WSAPoll
// under wine). Socket errors are Winsock codes, not errno values: the
// writer keeps the last one in errno so that the stream's error handling,
// which reads errno after each TLS call, reports it (lastError turns it
// into text).
#include <winsock2.h>
#include <ws2tcpip.h>
// wincrypt.h after winsock2.h; OpenSSL's names win over wincrypt's macros.
#include <wincrypt.h>
#undef X509_NAME
#undef X509_EXTENSIONS
#undef PKCS7_SIGNER_INFO
#undef OCSP_REQUEST
#undef OCSP_RESPONSE

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>

#include "base/wintext.h"
#include "tlsutil/internal.h"

namespace tavmir::tlsutil::sock {

namespace {
constexpr int kSliceMs = 50;
}  // namespace

Status setNonBlocking(intptr_t fd) {
  u_long on = 1;
  if (::ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &on) != 0) {
    return MakeError("tlsutil: set non-blocking: " + base::WinErrorText(static_cast<unsigned long>(::WSAGetLastError())));
  }
  return OK();
}

Status setBlocking(intptr_t fd) {
  u_long off = 0;
  if (::ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &off) != 0) {
    return MakeError("tlsutil: set blocking: " + base::WinErrorText(static_cast<unsigned long>(::WSAGetLastError())));
  }
  return OK();
}

Status wait(intptr_t fd, bool forWrite, const base::Deadline& deadline, const std::atomic<bool>& closed) {
  for (;;) {
    if (closed.load()) return MakeError(std::string(kClosed));
    int timeout = kSliceMs;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return MakeError(std::string(kTimeout));
      timeout = static_cast<int>(std::min<long long>(left.count() + 1, kSliceMs));
    }
    WSAPOLLFD p{};
    p.fd = static_cast<SOCKET>(fd);
    p.events = forWrite ? POLLWRNORM : POLLRDNORM;
    int r = ::WSAPoll(&p, 1, timeout);
    if (r == SOCKET_ERROR) {
      if (closed.load()) return MakeError(std::string(kClosed));
      return MakeError("tlsutil: poll: " + base::WinErrorText(static_cast<unsigned long>(::WSAGetLastError())));
    }
    // Readiness includes errors and hang-ups: the next TLS call reports them.
    if (r > 0) return OK();
  }
}

// send, with the Winsock error kept in errno when it is not a "try again".
long sendSome(intptr_t fd, const char* data, size_t len, bool& retry) {
  retry = false;
  int r = ::send(static_cast<SOCKET>(fd), data, static_cast<int>(std::min<size_t>(len, INT_MAX)), 0);
  if (r == SOCKET_ERROR) {
    int err = ::WSAGetLastError();
    if (err == WSAEWOULDBLOCK || err == WSAEINTR) {
      retry = true;
    } else {
      errno = err;
    }
    return -1;
  }
  return r;
}

bool loadSystemRoots(ssl_ctx_st* ctx) {
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return false;
  X509_STORE* trusted = SSL_CTX_get_cert_store(ctx);
  const CERT_CONTEXT* c = nullptr;
  while ((c = ::CertEnumCertificatesInStore(store, c)) != nullptr) {
    const unsigned char* der = c->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    if (x == nullptr) continue;  // a certificate OpenSSL cannot read is skipped
    X509_STORE_add_cert(trusted, x);  // duplicates are refused harmlessly
    X509_free(x);
  }
  ::CertCloseStore(store, 0);
  ERR_clear_error();
  return true;
}

std::string lastError() { return base::WinErrorText(static_cast<unsigned long>(errno)); }

bool isIP(std::string_view host) {
  std::string h(host);
  uint8_t buf[16];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

}  // namespace tavmir::tlsutil::sock
