// The app server's session control: New, Connect, Close, the cursor and the
// local host status.
#include <algorithm>

#include "agent/agent.h"
#include "agent/session.h"
#include "base/format.h"
#include "base/text.h"
#include "webui/internal.h"

namespace tavmir::webui {

using namespace std::chrono_literals;

namespace {

// codeShaped reports whether text looks like a relay connection code (six
// digits): only such text is offered to the relay, so that a password typed
// into the same field never reaches it.
bool codeShaped(const std::string& text) {
  return text.size() == 6 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string quoteText(const std::string& s) { return base::Quote(s); }

serverState::serverState(ServerOptions o) {
  auto [c, cancel] = base::WithCancel(o.Context);
  ctx = c;
  cancelAll = cancel;
  static base::Logger stdoutLogger;
  log = o.Logger ? o.Logger : &stdoutLogger;
  base = o.Viewer;
  dial = o.Dial ? o.Dial : Dialer(viewer::Connect);
  fps = o.FPS < 1 ? kDefaultFPS : o.FPS;
  quality = o.Quality < 1 ? kDefaultQuality : std::min(o.Quality, 100);
  scale = o.Scale;
  monitor = o.Monitor;
  showHost = o.ShowHost;
  codecPref = o.Codec.empty() ? "tiles" : o.Codec;
  if (!o.BookPath.empty()) book = addressbook::Book::Open(o.BookPath);
  sessions = o.Sessions;
}

serverState::~serverState() {
  closeSession();
  slots.endAll();
  std::vector<worker> w;
  {
    std::lock_guard lock(workersMu_);
    w.swap(workers_);
  }
  w.clear();  // joins
}

void serverState::spawn(std::function<void()> fn) {
  std::lock_guard lock(workersMu_);
  std::erase_if(workers_, [](const worker& w) { return w.done->load(); });  // joins finished ones
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back({std::jthread([fn = std::move(fn), done] {
                        fn();
                        done->store(true);
                      }),
                      done});
}

std::shared_ptr<viewer::Session> serverState::session() {
  std::lock_guard lock(mu);
  return sess;
}

std::shared_ptr<viewer::Session> serverState::connectedSession() {
  std::lock_guard lock(mu);
  return connected ? sess : nullptr;
}

bool serverState::isConnected() {
  std::lock_guard lock(mu);
  return connected;
}

std::string serverState::getMode() {
  std::lock_guard lock(mu);
  return mode;
}

void serverState::setCursor(const protocol::Cursor& c) {
  std::lock_guard lock(curMu);
  cur = c;
}

Status serverState::connect(const std::string& id, const std::string& code, const std::string& password) {
  // Overlapping attempts run one after another: a waiting one then finds
  // the session made and succeeds without opening another.
  std::lock_guard attempt(connectMu);
  {
    std::lock_guard lock(mu);
    if (connected) return OK();
    if (closed) return MakeError("webui: server closed");
  }

  viewer::Options o = base;
  o.TargetID = id;
  o.Code = codeShaped(code) ? code : "";
  o.Password = password;
  auto dialed = dial(ctx, o);
  if (!dialed) return tl::unexpected(dialed.error());
  std::shared_ptr<viewer::Session> s(std::move(*dialed));

  // The host answers the first request only after its user has decided
  // (when it asks for consent), so the monitor list may take up to the
  // consent wait; past that and a margin the session is given up.
  auto [mctx, cancelWait] = base::WithTimeout(ctx, agent::ConsentTimeout + kMonitorMargin);
  auto reg = mctx.OnCancel([s] { (void)s->Close(); });
  auto mons = s->Monitors();
  reg.Release();
  bool late = mctx.Done();
  cancelWait();
  if (late) {
    (void)s->Close();
    if (ctx.Done()) return MakeError("webui: server closed");
    return MakeError("webui: the host did not list its monitors in time");
  }
  if (!mons) {
    (void)s->Close();
    return tl::unexpected(mons.error());
  }

  int64_t w = 0, h = 0;
  for (const auto& m : *mons) {
    if (m.index == monitor) {
      w = m.width;
      h = m.height;
    }
  }
  s->OnCursor = [this](const protocol::Cursor& c) { setCursor(c); };
  {
    std::lock_guard lock(mu);
    if (closed) {
      (void)s->Close();
      return MakeError("webui: server closed");
    }
    sess = s;
    device = s->DeviceName;
    monitors = *mons;
  }
  {
    std::lock_guard lock(curMu);
    curW = w;
    curH = h;
  }
  log->Printf("connected to %s (session %s)", quoteText(s->DeviceName).c_str(), s->SessionID.c_str());

  beginStream();
  {
    std::lock_guard lock(mu);
    connected = true;
  }
  if (book) book->Touch(id);
  return OK();
}

void serverState::closeSession() {
  std::shared_ptr<viewer::Session> s;
  {
    std::lock_guard lock(mu);
    closed = true;
    s = sess;
  }
  cancelAll();
  tiles->close();
  if (s) {
    (void)s->StopStream();
    (void)s->Close();
  }
}

std::unique_ptr<Server> Server::New(ServerOptions opts) {
  return std::unique_ptr<Server>(new Server(std::make_unique<serverState>(std::move(opts))));
}

Server::Server(std::unique_ptr<serverState> st) : st_(std::move(st)) {}
Server::~Server() = default;

Status Server::Connect(const std::string& id, const std::string& code, const std::string& password) {
  return st_->connect(id, code, password);
}

void Server::Close() { st_->closeSession(); }

void Server::SetHostStatus(const agent::HostStatus& status) {
  std::lock_guard lock(st_->hostMu);
  st_->host = status;
}

bool Server::isConnected() const { return st_->isConnected(); }
std::string Server::getMode() const { return st_->getMode(); }
size_t Server::OpenStreams() const { return st_->slots.count(); }

}  // namespace tavmir::webui
