// The local app server of the viewer role.
//
// Server is the web application the app window shows: it connects out to
// one remote device (at most one session in its lifetime; once connected it
// stays connected), hands the remote screen to the browser (Motion-JPEG on
// "/stream", H.264/HEVC access units on "/h26x"), forwards input, chat and
// privacy requests, runs the file manager, keeps the device book and shows
// the local host role's status and incoming sessions. HttpServer (http.h)
// serves its routes.
//
// Ownership and threads: start-up owns the one Server (New) and keeps it for
// the life of the process; the HttpServer that serves it must end first.
// Connect, Close and SetHostStatus may be called from any thread: request
// threads call Connect, the host role's thread calls SetHostStatus, the
// shutdown watcher calls Close. The stream workers are threads of the
// server; its destructor closes the session and joins them.
//
// Errors: Connect returns the viewer's errors unchanged (the relay's
// "<code>: <message>", "key exchange failed: ...", the host's
// authentication texts), "webui: the host did not list its monitors in time"
// when the first monitor list is not answered within the consent wait plus a
// margin, and "webui: server closed" after Close.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/hub.h"
#include "agent/status.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "viewer/viewer.h"

namespace tavmir::webui {

// Dialer opens the one outgoing session (viewer::Connect by default; tests
// connect over a scripted relay and host).
using Dialer =
    std::function<Result<std::unique_ptr<viewer::Session>>(const base::Context& ctx, const viewer::Options& opts)>;

// ServerOptions are the inputs of New; start-up fills them from the command
// line.
struct ServerOptions {
  base::Context Context;           // lifetime of the process; bounds the dial
  base::Logger* Logger = nullptr;  // default: a logger on standard output
  viewer::Options Viewer;          // relay address, pin, Insecure; the rest empty
  int Monitor = 0;                 // remote monitor index to view
  int FPS = 0;                     // frames per second asked of the host; < 1: 12
  int Quality = 0;                 // JPEG quality of the tile path; < 1: 70; clamped to 100
  int Scale = 0;                   // downscale asked of the host (0 = the host adapts)
  std::string Codec;               // "tiles" (default), "h264" or "hevc"
  bool ShowHost = false;           // serve "/hoststatus"
  std::string BookPath;            // devices.json; empty: no device book
  std::shared_ptr<agent::SessionHub> Sessions;  // the local host's hub; null: no "/sessions" routes
  Dialer Dial;                                  // default: viewer::Connect
};

class serverState;  // internal.h

class Server {
 public:
  // New applies the defaults and opens the device book. Never fails.
  static std::unique_ptr<Server> New(ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Connect connects out, fetches the monitor list and starts the stream.
  // A second call after success returns OK at once; overlapping calls run
  // one after another.
  [[nodiscard]] Status Connect(const std::string& id, const std::string& code, const std::string& password);
  // Close asks the host to stop the stream and closes the session.
  void Close();
  // SetHostStatus stores the local host role's status ("/hoststatus").
  void SetHostStatus(const agent::HostStatus& status);

  bool isConnected() const;
  // getMode is the viewer mode: "", "tiles", "h26x" or "nohw".
  std::string getMode() const;
  // OpenStreams counts the "/stream" and "/h26x" answers open right now.
  size_t OpenStreams() const;

 private:
  explicit Server(std::unique_ptr<serverState> st);
  friend class HttpServer;
  std::unique_ptr<serverState> st_;
};

}  // namespace tavmir::webui
