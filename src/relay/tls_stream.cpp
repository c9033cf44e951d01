// LeanTlsStream: OpenSSL driven through a memory-less custom BIO.
//
// Data path:
//
//   socket --read_some--> per-thread 64 KiB buffer --BIO read--> SSL_read
//            (only when OpenSSL asks for input)       \-- what is left over
//                                                        when the read is
//                                                        satisfied: `rin`
//   SSL_write / SSL_read / SSL_shutdown --BIO write--> `out` --swap--> `sending`
//                                                     --async_write--> socket
//
// One driver (`run`) advances every outstanding operation whenever
// something happens (a new operation, the socket became readable, a send
// finished). There is exactly one sender, so records from SSL_read (alerts,
// key update answers) and SSL_write leave in the order OpenSSL made them.
// The BIO's write never fails or blocks, so OpenSSL never reports
// SSL_ERROR_WANT_WRITE; SSL_ERROR_WANT_READ means "wait for the socket".
#include "relay/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tavmir::relay {

namespace {

using asio::ip::tcp;

// Ciphertext read from the socket per system call (a per-thread buffer).
constexpr size_t kReadChunk = 64 * 1024;
// Plaintext per SSL_write call.
constexpr size_t kWriteChunk = 64 * 1024;
// A write waits while this much ciphertext is produced but not yet handed
// to a send (and another send may be in flight).
constexpr size_t kOutHigh = 256 * 1024;
// Reads from the socket in a row before yielding to the reactor.
constexpr int kReadRounds = 8;

// OutBuf is a growable byte buffer without the zero-filling and per-element
// copying a std::vector would cost on the hot path.
class OutBuf {
 public:
  OutBuf() = default;
  OutBuf(const OutBuf&) = delete;
  OutBuf& operator=(const OutBuf&) = delete;
  ~OutBuf() { std::free(p_); }

  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }
  const uint8_t* data() const { return p_; }
  void clear() { n_ = 0; }
  void release() {
    std::free(p_);
    p_ = nullptr;
    n_ = cap_ = 0;
  }
  bool reserve(size_t c) {
    if (c <= cap_) return true;
    auto* q = static_cast<uint8_t*>(std::realloc(p_, c));
    if (!q) return false;
    p_ = q;
    cap_ = c;
    return true;
  }
  bool append(const void* src, size_t k) {
    if (n_ + k > cap_ && !reserve(std::max({n_ + k, cap_ * 2, size_t{4096}}))) return false;
    std::memcpy(p_ + n_, src, k);
    n_ += k;
    return true;
  }
  void swap(OutBuf& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(n_, o.n_);
    std::swap(cap_, o.cap_);
  }

 private:
  uint8_t* p_ = nullptr;
  size_t n_ = 0, cap_ = 0;
};

uint8_t* threadReadBuffer() {
  thread_local std::unique_ptr<uint8_t[]> buf(new uint8_t[kReadChunk]);
  return buf.get();
}

}  // namespace

struct LeanTlsStream::State : std::enable_shared_from_this<State> {
  State(tcp::socket s, SSL_CTX* ctx);
  ~State() {
    if (ssl) SSL_free(ssl);
  }

  struct Op {
    bool active = false;
    uint8_t* rbuf = nullptr;
    const uint8_t* wbuf = nullptr;
    size_t n = 0, done = 0;
    Handler h;
  };

  void run();
  void step();
  void driveHandshake();
  void driveRead();
  void driveWrite();
  void driveShutdown();
  bool startFlush();
  void startWait();
  void keepLeftover();
  void finish(Op& op, const asio::error_code& ec);
  void finishDone(DoneHandler& h, bool& active, const asio::error_code& ec);
  void failAll(const asio::error_code& ec);
  asio::error_code mapError(int sslErr);

  tcp::socket sock;
  SSL* ssl = nullptr;

  // Input: unread ciphertext at in[0..inLen), either in the per-thread
  // buffer (only during run) or in rin.
  const uint8_t* in = nullptr;
  size_t inLen = 0;
  bool inOwned = false;
  std::vector<uint8_t> rin;
  bool inEof = false;
  asio::error_code inErr;
  bool waiting = false, needInput = false;

  // Output: out collects ciphertext, sending is in flight.
  OutBuf out, sending;
  bool flushing = false;
  asio::error_code wErr;

  // Operations.
  DoneHandler hsH, sdH;
  bool hsActive = false, sdActive = false, sdSent = false;
  Op rd, wr;

  asio::error_code fatal;     // TLS or socket failure: nothing works any more
  asio::error_code readEnded; // the peer's close_notify arrived
  bool closed = false;
  bool running = false, again = false;
};

namespace {

LeanTlsStream::State* stateOf(BIO* b) { return static_cast<LeanTlsStream::State*>(BIO_get_data(b)); }

int bioRead(BIO* b, char* dst, int len) {
  auto* st = stateOf(b);
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  if (st->inLen == 0) {
    if (st->inEof) return 0;
    if (!st->inErr) BIO_set_retry_read(b);
    return -1;
  }
  size_t k = std::min(static_cast<size_t>(len), st->inLen);
  std::memcpy(dst, st->in, k);
  st->in += k;
  st->inLen -= k;
  return static_cast<int>(k);
}

int bioWrite(BIO* b, const char* src, int len) {
  auto* st = stateOf(b);
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  if (!st->out.append(src, static_cast<size_t>(len))) return -1;
  return len;
}

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* bioMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* mm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tavmir relay stream");
    if (mm) {
      BIO_meth_set_read(mm, bioRead);
      BIO_meth_set_write(mm, bioWrite);
      BIO_meth_set_ctrl(mm, bioCtrl);
    }
    return mm;
  }();
  return m;
}

}  // namespace

LeanTlsStream::State::State(tcp::socket s, SSL_CTX* ctx) : sock(std::move(s)) {
  asio::error_code ec;
  sock.non_blocking(true, ec);
  BIO_METHOD* m = bioMethod();
  if (!ctx || !m) return;
  ssl = SSL_new(ctx);
  if (!ssl) return;
  BIO* b = BIO_new(m);
  if (!b) {
    SSL_free(ssl);
    ssl = nullptr;
    return;
  }
  BIO_set_data(b, this);
  BIO_set_init(b, 1);
  SSL_set_bio(ssl, b, b);  // one reference, used for both directions
  SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  SSL_set_accept_state(ssl);
}

asio::error_code LeanTlsStream::State::mapError(int sslErr) {
  if (sslErr == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (inErr) return inErr;
  if (inEof) return asio::ssl::error::stream_truncated;
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e) return asio::error_code(static_cast<int>(e), asio::error::get_ssl_category());
  return asio::ssl::error::unexpected_result;
}

void LeanTlsStream::State::finish(Op& op, const asio::error_code& ec) {
  Handler h = std::move(op.h);
  const size_t n = op.done;
  op = Op{};
  asio::post(sock.get_executor(), [h = std::move(h), ec, n]() mutable { h(ec, n); });
}

void LeanTlsStream::State::finishDone(DoneHandler& h0, bool& active, const asio::error_code& ec) {
  DoneHandler h = std::move(h0);
  h0 = nullptr;
  active = false;
  asio::post(sock.get_executor(), [h = std::move(h), ec]() mutable { h(ec); });
}

void LeanTlsStream::State::failAll(const asio::error_code& ec) {
  if (hsActive) finishDone(hsH, hsActive, ec);
  if (rd.active) finish(rd, ec);
  if (wr.active) finish(wr, ec);
  if (sdActive) finishDone(sdH, sdActive, ec);
}

void LeanTlsStream::State::step() {
  if (closed) return failAll(asio::error::operation_aborted);
  if (!ssl) return failAll(asio::ssl::error::unexpected_result);
  if (hsActive) driveHandshake();
  if (hsActive) return;
  if (rd.active) driveRead();
  if (wr.active) driveWrite();
  if (sdActive) driveShutdown();
}

void LeanTlsStream::State::driveHandshake() {
  if (fatal) return finishDone(hsH, hsActive, fatal);
  ERR_clear_error();
  int r = SSL_do_handshake(ssl);
  if (r == 1) return finishDone(hsH, hsActive, {});
  int e = SSL_get_error(ssl, r);
  if (e == SSL_ERROR_WANT_READ) {
    needInput = true;
    return;
  }
  fatal = mapError(e);
  if (fatal == asio::error::eof) fatal = asio::ssl::error::stream_truncated;
  finishDone(hsH, hsActive, fatal);
}

void LeanTlsStream::State::driveRead() {
  while (rd.active) {
    if (fatal) return finish(rd, fatal);
    if (readEnded) return finish(rd, readEnded);
    if (rd.done == rd.n) return finish(rd, {});
    size_t k = 0;
    ERR_clear_error();
    int r = SSL_read_ex(ssl, rd.rbuf + rd.done, rd.n - rd.done, &k);
    if (r == 1) {
      rd.done += k;
      continue;
    }
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ) {
      needInput = true;
      return;
    }
    asio::error_code ec = mapError(e);
    if (e == SSL_ERROR_ZERO_RETURN)
      readEnded = ec;
    else
      fatal = ec;
    return finish(rd, ec);
  }
}

void LeanTlsStream::State::driveWrite() {
  while (wr.active) {
    if (fatal) return finish(wr, fatal);
    if (wErr) return finish(wr, wErr);
    if (out.size() >= kOutHigh) return;  // the sender catches up first
    if (wr.done == wr.n) return finish(wr, {});
    size_t chunk = std::min(wr.n - wr.done, kWriteChunk);
    // A large write fills whole batches: size the buffer once.
    if (wr.n - wr.done > kWriteChunk) out.reserve(kOutHigh + kWriteChunk + 4096);
    size_t k = 0;
    ERR_clear_error();
    int r = SSL_write_ex(ssl, wr.wbuf + wr.done, chunk, &k);
    if (r == 1) {
      wr.done += k;
      continue;
    }
    fatal = mapError(SSL_get_error(ssl, r));
    return finish(wr, fatal);
  }
}

void LeanTlsStream::State::driveShutdown() {
  if (!sdSent) {
    if (fatal) return finishDone(sdH, sdActive, fatal);
    ERR_clear_error();
    int r = SSL_shutdown(ssl);
    if (r < 0) {
      fatal = mapError(SSL_get_error(ssl, r));
      return finishDone(sdH, sdActive, fatal);
    }
    sdSent = true;
  }
  if (wErr) return finishDone(sdH, sdActive, wErr);
  if (!out.empty() || flushing) return;  // close_notify not sent yet
  // Wait for the peer's close_notify (or the end of the connection) so the
  // socket is not closed with unread data, which would reset it.
  if (rd.active || readEnded || fatal) return finishDone(sdH, sdActive, {});
  uint8_t scratch[4096];
  for (;;) {
    size_t k = 0;
    ERR_clear_error();
    int r = SSL_read_ex(ssl, scratch, sizeof scratch, &k);
    if (r == 1) continue;  // application data after our close: discarded
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ) {
      needInput = true;
      return;
    }
    asio::error_code ec = mapError(e);
    if (e == SSL_ERROR_ZERO_RETURN) {
      readEnded = ec;
      ec = {};
    } else {
      fatal = ec;
    }
    return finishDone(sdH, sdActive, ec);
  }
}

bool LeanTlsStream::State::startFlush() {
  if (flushing || out.empty()) return false;
  if (closed || wErr) {
    out.clear();
    return false;
  }
  sending.clear();
  out.swap(sending);
  flushing = true;
  asio::async_write(sock, asio::buffer(sending.data(), sending.size()), [self = shared_from_this()](const asio::error_code& ec, size_t) {
    self->flushing = false;
    self->sending.clear();
    if (ec && !self->wErr) self->wErr = ec;
    if (self->wErr) self->out.clear();
    if (self->out.empty() && !self->wr.active) {
      // Idle: keep no buffers.
      self->out.release();
      self->sending.release();
    }
    self->run();
  });
  return true;
}

void LeanTlsStream::State::startWait() {
  waiting = true;
  sock.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const asio::error_code& ec) {
    self->waiting = false;
    if (ec && !self->inErr) self->inErr = ec;
    self->run();
  });
}

void LeanTlsStream::State::keepLeftover() {
  if (inLen == 0) {
    if (inOwned) std::vector<uint8_t>().swap(rin);
    in = nullptr;
    inOwned = false;
    return;
  }
  if (!inOwned) {
    rin.assign(in, in + inLen);
    in = rin.data();
    inOwned = true;
  }
}

void LeanTlsStream::State::run() {
  if (running) {
    again = true;
    return;
  }
  running = true;
  for (int round = 0;; round++) {
    again = false;
    needInput = false;
    step();
    keepLeftover();
    if (startFlush() && wr.active) continue;  // encrypt the next batch while this one is sent
    if (again) continue;
    if (!needInput || waiting || inEof || inErr || closed) break;
    if (round >= kReadRounds) {
      startWait();
      break;
    }
    uint8_t* tb = threadReadBuffer();
    asio::error_code ec;
    size_t n = sock.read_some(asio::buffer(tb, kReadChunk), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      startWait();
      break;
    }
    if (ec == asio::error::eof)
      inEof = true;
    else if (ec)
      inErr = ec;
    else {
      in = tb;
      inLen = n;
      inOwned = false;
    }
  }
  running = false;
}

// ---- LeanTlsStream ----

LeanTlsStream::LeanTlsStream(tcp::socket sock, ssl_ctx_st* ctx)
    : s_(std::make_shared<State>(std::move(sock), ctx)) {}

LeanTlsStream::~LeanTlsStream() {
  // After Close (the usual end) internal operations may still be finishing
  // on the strand, on another thread: the state is theirs now.
  if (s_->closed) return;
  // Otherwise this runs on the strand or with the I/O threads stopped.
  // Handlers still pending belong to an owner that is going away: drop
  // them. Internal operations hold the state until they end.
  s_->hsH = nullptr;
  s_->sdH = nullptr;
  s_->hsActive = s_->sdActive = false;
  s_->rd = State::Op{};
  s_->wr = State::Op{};
  s_->closed = true;
  asio::error_code ec;
  s_->sock.close(ec);
}

asio::any_io_executor LeanTlsStream::get_executor() { return s_->sock.get_executor(); }

tcp::socket& LeanTlsStream::lowest_layer() { return s_->sock; }

void LeanTlsStream::AsyncHandshake(DoneHandler h) {
  if (s_->hsActive) {
    asio::post(s_->sock.get_executor(), [h = std::move(h)]() mutable { h(asio::error::in_progress); });
    return;
  }
  s_->hsH = std::move(h);
  s_->hsActive = true;
  s_->run();
}

void LeanTlsStream::AsyncRead(void* buf, size_t n, Handler h) {
  if (s_->rd.active) {
    asio::post(s_->sock.get_executor(), [h = std::move(h)]() mutable { h(asio::error::in_progress, 0); });
    return;
  }
  s_->rd.active = true;
  s_->rd.rbuf = static_cast<uint8_t*>(buf);
  s_->rd.n = n;
  s_->rd.h = std::move(h);
  s_->run();
}

void LeanTlsStream::AsyncWrite(const void* buf, size_t n, Handler h) {
  if (s_->wr.active) {
    asio::post(s_->sock.get_executor(), [h = std::move(h)]() mutable { h(asio::error::in_progress, 0); });
    return;
  }
  s_->wr.active = true;
  s_->wr.wbuf = static_cast<const uint8_t*>(buf);
  s_->wr.n = n;
  s_->wr.h = std::move(h);
  s_->run();
}

void LeanTlsStream::AsyncShutdown(DoneHandler h) {
  if (s_->sdActive) {
    asio::post(s_->sock.get_executor(), [h = std::move(h)]() mutable { h(asio::error::in_progress); });
    return;
  }
  s_->sdH = std::move(h);
  s_->sdActive = true;
  s_->run();
}

void LeanTlsStream::CancelRead() {
  if (s_->rd.active) s_->finish(s_->rd, asio::error::operation_aborted);
}

void LeanTlsStream::Close() {
  if (s_->closed) return;
  s_->closed = true;
  asio::error_code ec;
  s_->sock.close(ec);
  s_->run();  // ends every outstanding operation with operation_aborted
}

}  // namespace tavmir::relay
