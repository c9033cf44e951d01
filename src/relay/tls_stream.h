// LeanTlsStream: the relay's server-side TLS 1.3 stream over an Asio TCP
// socket, with no buffers held by an idle connection. Private to the relay
// (includes Asio; OpenSSL stays in tls_stream.cpp).
//
// Owner: one relay connection (TlsPeer). Thread: every call, and every
// completion handler, runs on the socket's executor, which must be a strand
// (or a single-threaded io_context); the stream has no locks of its own.
//
// Memory: while a read waits for data the stream holds the socket, the
// OpenSSL connection object (its record buffers are released when empty)
// and one small wait operation. Ciphertext read from the socket goes
// through a per-thread buffer; the only per-connection buffers are the
// unsent ciphertext (freed when flushed) and ciphertext received beyond what
// a read needed (freed when consumed).
//
// Operations: at most one handshake, one read, one write and one shutdown
// may be outstanding at a time; a read and a write may be outstanding
// together (full duplex). Handlers are never called from inside the call
// that starts the operation; they are posted to the executor.
//
// Errors given to handlers:
//   asio::error::eof                   the peer's close_notify
//   asio::ssl::error::stream_truncated the connection ended without it
//   asio::error::operation_aborted     CancelRead, or Close
//   socket errors                      as the socket reported them
//   SSL category errors                TLS failures (bad record, handshake)
// After any error but operation_aborted from CancelRead the stream is
// unusable; later operations fail with the same error.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <functional>
#include <memory>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace tavmir::relay {

class LeanTlsStream {
 public:
  using Handler = std::function<void(const asio::error_code& ec, size_t n)>;
  using DoneHandler = std::function<void(const asio::error_code& ec)>;

  // ctx is the server's TLS context (certificate, TLS 1.3 only); the
  // stream takes its own reference. sock is connected; its executor is the
  // connection's strand.
  LeanTlsStream(asio::ip::tcp::socket sock, ssl_ctx_st* ctx);
  // Destroy after Close (from any thread), or on the strand, or once the
  // I/O threads have stopped. Without Close it closes the socket and drops
  // handlers still pending. Internal operations in progress keep the
  // shared state alive until they end.
  ~LeanTlsStream();
  LeanTlsStream(const LeanTlsStream&) = delete;
  LeanTlsStream& operator=(const LeanTlsStream&) = delete;

  asio::any_io_executor get_executor();
  asio::ip::tcp::socket& lowest_layer();

  // AsyncHandshake runs the server side of the handshake.
  void AsyncHandshake(DoneHandler h);
  // AsyncRead fills exactly n bytes of buf (which must stay valid until the
  // handler runs) with plaintext; the handler gets n on success.
  void AsyncRead(void* buf, size_t n, Handler h);
  // AsyncWrite encrypts n bytes of buf; the handler runs once all of them
  // are encrypted and the unsent ciphertext is below a few hundred KiB (so
  // buf may be reused); the rest is sent in order before anything written
  // later. A failed send shows up on the next write or shutdown.
  void AsyncWrite(const void* buf, size_t n, Handler h);
  // AsyncShutdown sends close_notify after everything written before, then
  // waits for the peer's close_notify or the end of the connection (data
  // arriving meanwhile is discarded). No read may be outstanding.
  void AsyncShutdown(DoneHandler h);
  // CancelRead ends an outstanding read with operation_aborted. Plaintext
  // it had already received is lost to the caller, so use it only before a
  // shutdown or close.
  void CancelRead();
  // Close closes the socket; outstanding operations end with
  // operation_aborted.
  void Close();

  struct State;  // defined in tls_stream.cpp

 private:
  std::shared_ptr<State> s_;
};

}  // namespace tavmir::relay
