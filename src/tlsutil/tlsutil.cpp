// TLS client settings, pin verification and the TLS stream over a TCP
// socket (OpenSSL).
#include "tlsutil/tlsutil.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>

#include "base/encoding.h"
#include "base/format.h"
#include "base/text.h"
#include "tlsutil/internal.h"

namespace tavmir::tlsutil {

namespace {

enum class verifyMode { pin, insecure, system };

// connState is the per-connection verification outcome, reachable from the
// certificate callback through the SSL object's ex_data.
struct connState {
  std::string verifyErr;
};

int connIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

std::string sslErrorText(unsigned long e) {
  if (e == 0) return "unknown error";
  if (const char* r = ERR_reason_error_string(e)) return r;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

struct Config::Impl {
  SSL_CTX* ctx = nullptr;
  std::string pin;
  bool insecure = false;
  verifyMode mode = verifyMode::system;
  std::optional<Error> err;  // set when the context could not be built

  ~Impl() { SSL_CTX_free(ctx); }
};

class ConfigAccess {
 public:
  static const std::shared_ptr<const Config::Impl>& get(const Config& c) { return c.impl_; }
  static Config make(std::shared_ptr<const Config::Impl> impl) { return Config(std::move(impl)); }
};

namespace {

// pinVerify replaces OpenSSL's chain verification in pin mode: only the
// leaf's fingerprint counts.
int pinVerify(X509_STORE_CTX* sctx, void* arg) {
  const auto* impl = static_cast<const Config::Impl*>(arg);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* st = ssl ? static_cast<connState*>(SSL_get_ex_data(ssl, connIndex())) : nullptr;
  auto fail = [&](std::string msg) {
    if (st) st->verifyErr = std::move(msg);
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  };
  X509* leaf = X509_STORE_CTX_get0_cert(sctx);
  if (leaf == nullptr) return fail(std::string(ErrNoCertificate));
  unsigned char* der = nullptr;
  int n = i2d_X509(leaf, &der);
  if (n <= 0) return fail(std::string(ErrNoCertificate));
  std::string got = Fingerprint(ByteView(der, static_cast<size_t>(n)));
  OPENSSL_free(der);
  if (got.size() == impl->pin.size() && CRYPTO_memcmp(got.data(), impl->pin.data(), got.size()) == 0) return 1;
  return fail(base::Sprintf("tlsutil: certificate pin mismatch (got %s)", got.c_str()));
}

std::shared_ptr<Config::Impl> newImpl(std::string_view pin, bool insecure, const std::vector<Bytes>* roots) {
  auto impl = std::make_shared<Config::Impl>();
  impl->pin = base::NormalizeFingerprint(pin);
  impl->insecure = insecure;
  impl->mode = !impl->pin.empty() ? verifyMode::pin : insecure ? verifyMode::insecure : verifyMode::system;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  auto fail = [&](const char* what) {
    impl->err = Error(std::string("tlsutil: ") + what + ": " + sslErrorText(ERR_get_error()));
    ERR_clear_error();
    return impl;
  };
  if (ctx == nullptr) return fail("cannot create context");
  impl->ctx = ctx;
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1) return fail("cannot require TLS 1.3");
  // The client keeps no session cache: every connection does a full
  // handshake, so the pin check always runs.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // The framed protocol detects truncation itself; a peer that drops the
  // connection at a record boundary reads as a plain end of stream.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  switch (impl->mode) {
    case verifyMode::pin:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      SSL_CTX_set_cert_verify_callback(ctx, pinVerify, impl.get());
      break;
    case verifyMode::insecure:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
      break;
    case verifyMode::system:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      if (roots != nullptr) {
        X509_STORE* store = SSL_CTX_get_cert_store(ctx);
        for (const Bytes& der : *roots) {
          const unsigned char* p = der.data();
          X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
          if (c == nullptr || X509_STORE_add_cert(store, c) != 1) {
            X509_free(c);
            return fail("cannot add root certificate");
          }
          X509_free(c);
        }
      } else if (!sock::loadSystemRoots(ctx)) {
        return fail("cannot load system roots");
      }
      break;
  }
  return impl;
}

// tlsStream is the TLS connection over a non-blocking TCP socket. Every
// SSL call happens under sslMu_ and never blocks; waiting for the socket
// happens outside it, so a reader waiting for data does not hold up
// writers, and Close can wake either by shutting the socket down.
class tlsStream final : public base::Stream {
 public:
  tlsStream(std::shared_ptr<const Config::Impl> cfg, std::unique_ptr<base::TcpStream> tcp, SSL* ssl)
      : cfg_(std::move(cfg)), tcp_(std::move(tcp)), fd_(tcp_->NativeHandle()), ssl_(ssl), remote_(tcp_->RemoteAddr()) {}

  ~tlsStream() override {
    Close();
    SSL_free(ssl_);
  }

  // sslOutcome is what one OpenSSL call left behind: its return value, the
  // SSL error class, errno and the library's last error code.
  struct sslOutcome {
    int r;
    int e;
    int sysErr;
    unsigned long lib;
  };

  // call runs one OpenSSL operation on ssl_ under sslMu_ and collects its
  // error state before another thread can touch the error queue.
  template <typename F>
  sslOutcome call(F op) {
    std::lock_guard lock(sslMu_);
    ERR_clear_error();
    errno = 0;
    sslOutcome out{};
    out.r = op();
    out.e = out.r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, out.r);
    out.sysErr = errno;
    out.lib = ERR_peek_last_error();
    ERR_clear_error();
    return out;
  }

  // handshake runs the client handshake until done, failed or interrupted
  // (Close from the context's cancel callback).
  Status handshake(const Config::Impl& cfg, connState& st, const base::Context& ctx) {
    for (;;) {
      if (closed_.load()) break;
      auto [r, e, sysErr, lib] = call([&] { return SSL_connect(ssl_); });
      if (r == 1) break;
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        // No deadline here: the context's deadline cancels it, and the
        // cancel callback closes the stream, which ends the wait.
        auto w = sock::wait(fd_, e == SSL_ERROR_WANT_WRITE, std::nullopt, closed_);
        if (!w) {
          if (auto ce = ctx.Err()) return MakeError(*ce);
          return w;
        }
        continue;
      }
      if (auto ce = ctx.Err()) return MakeError(*ce);
      return MakeError(handshakeError(cfg, st, e, sysErr, lib));
    }
    if (auto ce = ctx.Err()) return MakeError(*ce);
    if (closed_.load()) return MakeError(std::string(kClosed));
    if (cfg.mode == verifyMode::pin && SSL_get0_peer_certificate(ssl_) == nullptr) {
      return MakeError(std::string(ErrNoCertificate));
    }
    return OK();
  }

  Result<size_t> Read(uint8_t* buf, size_t n) override {
    if (n == 0) return size_t{0};
    base::Deadline d;
    {
      std::lock_guard lock(dlMu_);
      d = deadline_;
    }
    for (;;) {
      if (closed_.load()) return MakeError(std::string(kClosed));
      size_t got = 0;
      auto [r, e, sysErr, lib] = call([&] { return SSL_read_ex(ssl_, buf, n, &got); });
      if (r == 1) return got;
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (auto w = sock::wait(fd_, e == SSL_ERROR_WANT_WRITE, d, closed_); !w) return tl::unexpected(w.error());
        continue;
      }
      return MakeError(ioError("read", e, sysErr, lib));
    }
  }

  Status Write(ByteView b) override {
    size_t off = 0;
    while (off < b.size()) {
      if (closed_.load()) return MakeError(std::string(kClosed));
      size_t wrote = 0;
      auto [r, e, sysErr, lib] = call([&] { return SSL_write_ex(ssl_, b.data() + off, b.size() - off, &wrote); });
      if (r == 1) {
        off += wrote;
        continue;
      }
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (auto w = sock::wait(fd_, e == SSL_ERROR_WANT_WRITE, std::nullopt, closed_); !w) return w;
        continue;
      }
      Error err = ioError("write", e, sysErr, lib);
      // The peer's end of stream while writing is a broken connection.
      if (err.Is(kEOF)) return MakeError("tlsutil: write: connection closed by peer");
      return MakeError(err);
    }
    return OK();
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    {
      // Best effort close_notify; never blocks (the socket is non-blocking).
      std::lock_guard lock(sslMu_);
      if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    tcp_->Close();  // wakes a reader or writer waiting on the socket
  }

  void SetReadDeadline(base::Deadline t) override {
    std::lock_guard lock(dlMu_);
    deadline_ = t;
  }

  std::string RemoteAddr() const override { return remote_; }

 private:
  Error ioError(const char* op, int e, int sysErr, unsigned long lib) {
    if (closed_.load()) return Error(std::string(kClosed));
    if (e == SSL_ERROR_ZERO_RETURN) return Error(std::string(kEOF));
    if (e == SSL_ERROR_SYSCALL) {
      if (sysErr == 0 && lib == 0) return Error(std::string(kEOF));
      if (sysErr != 0) {
        errno = sysErr;
        return Error(std::string("tlsutil: ") + op + ": " + sock::lastError());
      }
    }
    return Error(std::string("tlsutil: ") + op + ": " + sslErrorText(lib));
  }

  Error handshakeError(const Config::Impl& cfg, const connState& st, int e, int sysErr, unsigned long lib) {
    if (!st.verifyErr.empty()) return Error(st.verifyErr);
    if (cfg.mode == verifyMode::system) {
      long v = SSL_get_verify_result(ssl_);
      if (v != X509_V_OK) return Error(std::string("tlsutil: certificate verify failed: ") + X509_verify_cert_error_string(v));
    }
    if (e == SSL_ERROR_ZERO_RETURN) return Error("tlsutil: handshake failed: EOF");
    if (e == SSL_ERROR_SYSCALL && lib == 0) {
      if (sysErr == 0) return Error("tlsutil: handshake failed: EOF");
      errno = sysErr;
      return Error("tlsutil: handshake failed: " + sock::lastError());
    }
    if (ERR_GET_REASON(lib) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return Error("tlsutil: handshake failed: EOF");
    return Error("tlsutil: handshake failed: " + sslErrorText(lib));
  }

  // The settings stay alive as long as the connection: the SSL object's
  // verification callback points into them.
  std::shared_ptr<const Config::Impl> cfg_;
  std::unique_ptr<base::TcpStream> tcp_;
  const intptr_t fd_;
  SSL* const ssl_;
  const std::string remote_;
  std::atomic<bool> closed_{false};
  std::mutex sslMu_;  // guards every call on ssl_
  std::mutex dlMu_;   // guards deadline_
  base::Deadline deadline_;
};

}  // namespace

std::string Fingerprint(ByteView der) {
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  static const uint8_t empty = 0;
  EVP_Digest(der.empty() ? &empty : der.data(), der.size(), md, &n, EVP_sha256(), nullptr);
  return base::HexEncode(ByteView(md, n));
}

Config::Config() : Config(ClientConfig("", false)) {}
const std::string& Config::Pin() const { return impl_->pin; }
bool Config::Insecure() const { return impl_->insecure; }

Config ClientConfig(std::string_view pin, bool insecure) { return Config(newImpl(pin, insecure, nullptr)); }

Config clientConfigWithRoots(std::string_view pin, bool insecure, const std::vector<Bytes>& rootsDER) {
  return ConfigAccess::make(newImpl(pin, insecure, &rootsDER));
}

Result<std::unique_ptr<base::Stream>> Dial(std::string_view address, const Config& cfg, const base::Context& ctx) {
  const std::shared_ptr<const Config::Impl>& impl = ConfigAccess::get(cfg);
  if (impl->err) return MakeError(*impl->err);
  auto hp = base::SplitHostPort(address);
  if (!hp) return MakeError(Error::Wrap("dial tls " + std::string(address) + ": ", hp.error()));
  const std::string& host = hp->first;
  const bool ip = sock::isIP(host);

  auto tcp = base::DialTCP(address, ctx);
  if (!tcp) return tl::unexpected(tcp.error());
  if (auto st = sock::setNonBlocking((*tcp)->NativeHandle()); !st) return tl::unexpected(st.error());

  SSL* ssl = SSL_new(impl->ctx);
  if (ssl == nullptr) return MakeError("tlsutil: cannot create connection: " + sslErrorText(ERR_get_error()));
  intptr_t fd = (*tcp)->NativeHandle();
  auto stream = std::make_unique<tlsStream>(impl, std::move(*tcp), ssl);
  connState st;
  bool ok = sock::attach(ssl, fd) && SSL_set_ex_data(ssl, connIndex(), &st) == 1;
  if (ok && !ip && !host.empty()) ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
  if (ok && impl->mode == verifyMode::system) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1 : SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (!ok) {
    Error e("tlsutil: cannot set up connection: " + sslErrorText(ERR_get_error()));
    ERR_clear_error();
    return MakeError(e);
  }

  Status hs;
  {
    // Cancelling the context shuts the socket down, which wakes the wait.
    auto reg = ctx.OnCancel([s = stream.get()] { s->Close(); });
    hs = stream->handshake(*impl, st, ctx);
  }
  SSL_set_ex_data(ssl, connIndex(), nullptr);
  if (!hs) return tl::unexpected(hs.error());
  return std::unique_ptr<base::Stream>(std::move(stream));
}

}  // namespace tavmir::tlsutil
