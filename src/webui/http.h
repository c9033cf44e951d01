// The HTTP/1.1 server that serves a Server's routes on a bound listener.
//
// Start-up binds the listener itself (so that a taken address is known
// before the host role starts, and no other program can bind the same port
// beside it), builds the HttpServer, serves on a thread of its own and calls
// Shutdown from the shutdown watcher.
//
// Connections cost no thread while they send a request's head: one thread
// reads every head as it arrives and hands only complete requests to a pool
// of Threads workers. A head must end within HeadTimeout and stay within
// 100 header lines and 64 KiB (else 431 "request header fields too large",
// before anything more is read); idle keep-alive connections end after
// KeepAlive; at most MaxConnections are open, a new one ending the one idle
// longest (one that never carried the token first); requests without the
// token get at most Threads - Reserve workers, so the app's own pages are
// served during a flood of foreign connections.
//
// Before routing, every request is checked: the Host header must name the
// listen address (or, when that is a loopback address, 127.0.0.1, localhost
// or [::1] with its port) and the peer must be on this machine, else 403
// "forbidden host"; a request whose Origin names another origin, or whose
// Sec-Fetch-Site is neither "same-origin" nor "none", gets 403 "forbidden
// origin" on every route but the pages and the favicon; request bodies above
// 1 MiB get 413 "request body too large" before they are read ("/fs/put"
// streams its body instead). After those checks, the request must carry the
// app's token (HttpOptions::Token): a GET of any path with the query
// "?token=<token>" is answered with the cookie and a 303 redirect to the
// path alone; every other request needs the cookie or the X-Tavmir-Token
// header, else 403 "forbidden" (a page gets a short Russian explanation).
//
// Owner: start-up (or a test). Serve runs on one thread; Shutdown and Addr
// may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/net.h"
#include "webui/server.h"

namespace tavmir::webui {

struct HttpOptions {
  // The app's secret (token.h). Every request must carry it (the cookie the
  // entry address sets, or the X-Tavmir-Token header), else 403
  // "forbidden". Empty: a random one nobody knows, so nothing is served
  // until a caller sets it.
  std::string Token;
  int Threads = 64;                               // request threads
  int Reserve = 8;                                // of them, kept for requests with the token
  size_t MaxConnections = 256;                    // open connections
  std::chrono::milliseconds HeadTimeout{5000};    // a request's head arrives within this
  std::chrono::milliseconds KeepAlive{1000};      // idle keep-alive connections end after this
  size_t MaxStreams = 8;                          // open stream answers; the oldest ends beyond this
};

class HttpServer {
 public:
  // New prepares to serve srv on listener. listenAddr is the -listen text
  // the Host check accepts (its port may be 0: the bound port counts).
  static std::unique_ptr<HttpServer> New(Server& srv, std::unique_ptr<base::TcpListener> listener,
                                         const std::string& listenAddr, HttpOptions opts = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serve accepts and answers requests until Shutdown; then it waits for the
  // requests still running and returns OK. Error: "webui: accept failed".
  [[nodiscard]] Status Serve();
  // Shutdown stops accepting, ends the open stream answers and closes idle
  // connections. Safe to call more than once, and before Serve.
  void Shutdown();
  // Addr is the bound address ("127.0.0.1:8770").
  std::string Addr() const;

  class impl;

 private:
  explicit HttpServer(std::unique_ptr<impl> p);
  std::unique_ptr<impl> p_;
};

// IsLoopbackAddress reports whether a "host:port" address names this
// machine only (127.0.0.0/8, ::1 or localhost).
bool IsLoopbackAddress(const std::string& hostport);

}  // namespace tavmir::webui
