// POSIX side of the TLS stream: non-blocking mode and readiness waits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "tlsutil/internal.h"

namespace tavmir::tlsutil::sock {

Status setNonBlocking(intptr_t fd) {
  int flags = ::fcntl(static_cast<int>(fd), F_GETFL);
  if (flags < 0 || ::fcntl(static_cast<int>(fd), F_SETFL, flags | O_NONBLOCK) != 0) {
    return MakeError(std::string("tlsutil: set non-blocking: ") + std::strerror(errno));
  }
  return OK();
}

Status setBlocking(intptr_t fd) {
  int flags = ::fcntl(static_cast<int>(fd), F_GETFL);
  if (flags < 0 || ::fcntl(static_cast<int>(fd), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return MakeError(std::string("tlsutil: set blocking: ") + std::strerror(errno));
  }
  return OK();
}

Status wait(intptr_t fd, bool forWrite, const base::Deadline& deadline, const std::atomic<bool>& closed) {
  for (;;) {
    if (closed.load()) return MakeError(std::string(kClosed));
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return MakeError(std::string(kTimeout));
      timeout = left.count() > 1000000 ? 1000000 : static_cast<int>(left.count()) + 1;
    }
    pollfd p{static_cast<int>(fd), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    int r = ::poll(&p, 1, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return MakeError(std::string("tlsutil: poll: ") + std::strerror(errno));
    }
    // Readiness includes errors and hang-ups: the next TLS call reports them.
    if (r > 0) return OK();
  }
}

namespace {

// The write half of the socket BIO, with MSG_NOSIGNAL.
int bioWrite(BIO* b, const char* data, size_t len, size_t* written) {
  auto fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  ssize_t r = ::send(fd, data, len, MSG_NOSIGNAL);
  if (r < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
    return 0;
  }
  *written = static_cast<size_t>(r);
  return 1;
}

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* writeMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tavmir socket writer");
    if (bm != nullptr) {
      BIO_meth_set_write_ex(bm, bioWrite);
      BIO_meth_set_ctrl(bm, bioCtrl);
      BIO_meth_set_create(bm, bioCreate);
    }
    return bm;
  }();
  return m;
}

}  // namespace

bool attach(ssl_st* ssl, intptr_t fd) {
  const BIO_METHOD* m = writeMethod();
  if (m == nullptr) return false;
  BIO* rbio = BIO_new_socket(static_cast<int>(fd), BIO_NOCLOSE);
  BIO* wbio = BIO_new(m);
  if (rbio == nullptr || wbio == nullptr) {
    BIO_free(rbio);
    BIO_free(wbio);
    return false;
  }
  BIO_set_data(wbio, reinterpret_cast<void*>(fd));
  SSL_set_bio(ssl, rbio, wbio);  // the SSL object owns both now
  return true;
}

bool loadSystemRoots(ssl_ctx_st* ctx) { return SSL_CTX_set_default_verify_paths(ctx) == 1; }

std::string lastError() { return std::strerror(errno); }

bool isIP(std::string_view host) {
  std::string h(host);
  uint8_t buf[16];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

}  // namespace tavmir::tlsutil::sock
