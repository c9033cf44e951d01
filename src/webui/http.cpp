// The HTTP server: the checks made before routing, the route table, body
// reading and the answer conventions.
#include "webui/http.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <map>
#include <set>

#include "webui/front.h"
#include "webui/http_internal.h"
#include "webui/sock.h"
#include "webui/token.h"

namespace tavmir::webui {

// ---- answers ----

void answerNoContent(httplib::Response& res) {
  res.status = 204;
  res.body.clear();
}

void answerError(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
}

void answerJSON(httplib::Response& res, std::string json) {
  res.status = 200;
  json += '\n';
  res.set_content(json, "application/json");
}

void answerHTML(httplib::Response& res, std::string html) {
  res.status = 200;
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
  res.set_content(html, "text/html; charset=utf-8");
}

void endConnectionAfter(httplib::Response& res) {
  // The server ends a connection whose answer says so once it is written.
  if (res.get_header_value("Connection") != "close") res.set_header("Connection", "close");
}

std::string jsonNumber(double v) {
  // Plain decimals between 1e-6 and 1e21, exponent form outside, with the
  // fewest digits that read back to v.
  char buf[64];
  double a = v < 0 ? -v : v;
  auto fmt = (a == 0 || (a >= 1e-6 && a < 1e21)) ? std::chars_format::fixed : std::chars_format::scientific;
  auto r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  std::string s(buf, r.ptr);
  // "1e-07" -> "1e-7"
  auto e = s.find('e');
  if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
  return s;
}

// ---- forms and bodies ----

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescapeForm(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

void parseURLEncoded(std::string_view text, std::multimap<std::string, std::string>& out) {
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = unescapeForm(pair.substr(0, eq));
    std::string val = eq == std::string_view::npos ? "" : unescapeForm(pair.substr(eq + 1));
    out.emplace(std::move(key), std::move(val));
  }
}

std::string call::form(const std::string& key) const {
  auto it = bodyForm.find(key);
  if (it != bodyForm.end()) return it->second;
  return query(key);
}

std::string call::query(const std::string& key) const {
  auto it = queryForm.find(key);
  return it == queryForm.end() ? std::string() : it->second;
}

// The least one part takes besides its boundary, name and content:
// "--" <boundary> CRLF "Content-Disposition: form-data; name=\"\"" CRLF CRLF
// ... CRLF; a file name adds "; filename=\"\"", a type "Content-Type: " CRLF.
constexpr size_t kPartBytes = 48;
constexpr size_t kFilenameBytes = 13;
constexpr size_t kTypeBytes = 16;

bool readBody(call& c) {
  if (!c.reader) return true;
  bool tooLarge = false;
  size_t total = 0;
  // count adds n bytes of the body; false once past the cap.
  auto count = [&](size_t n) {
    total += n;
    if (total > kMaxBody) tooLarge = true;
    return !tooLarge;
  };
  bool ok;
  if (c.req.is_multipart_form_data()) {
    // The library parses the parts; every byte counts against the cap, the
    // delimiters and part headers too (at least their fixed text and what
    // they name), so that a body of many empty parts is bounded as well.
    const std::string type = c.req.get_header_value("Content-Type");
    const auto b = type.find("boundary=");
    const size_t boundary = b == std::string::npos ? 0 : type.size() - b - 9;
    std::string* field = nullptr;
    ok = (*c.reader)(
        [&](const httplib::MultipartFormData& part) {
          size_t least = kPartBytes + boundary + part.name.size();
          if (!part.filename.empty()) least += kFilenameBytes + part.filename.size();
          if (!part.content_type.empty()) least += kTypeBytes + part.content_type.size();
          if (!count(least)) return false;
          field = &c.bodyForm.emplace(part.name, std::string())->second;
          return true;
        },
        [&](const char* data, size_t n) {
          if (!count(n)) return false;
          if (field) field->append(data, n);
          return true;
        });
  } else {
    ok = (*c.reader)([&](const char* data, size_t n) {
      if (!count(n)) return false;
      c.body.append(data, n);
      return true;
    });
    auto type = c.req.get_header_value("Content-Type");
    if (ok && type.rfind("application/x-www-form-urlencoded", 0) == 0) parseURLEncoded(c.body, c.bodyForm);
  }
  if (ok) return true;
  c.closeAfter();
  if (tooLarge) {
    answerError(c.res, 413, "request body too large");
  } else {
    answerError(c.res, 400, "bad request");
  }
  return false;
}

// ---- addresses ----

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool loopbackIP(const std::string& ip) {
  auto a = base::NetAddr::Parse(base::JoinHostPort(ip, "0"));
  if (!a) return false;
  if (a->IsLoopback()) return true;
  // An IPv4 peer seen through an IPv6 socket: ::ffff:127.x.y.z.
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return a->v6 && std::memcmp(a->ip.data(), mapped, 12) == 0 && a->ip[12] == 127;
}

}  // namespace

bool IsLoopbackAddress(const std::string& hostport) {
  auto hp = base::SplitHostPort(hostport);
  if (!hp) return false;
  if (lower(hp->first) == "localhost") return true;
  return !hp->first.empty() && loopbackIP(hp->first);
}

// ---- the server ----

namespace {

// kForbiddenPage answers a page request without the app's token.
constexpr std::string_view kForbiddenPage =
    "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\"><title>Tavmir</title></head>"
    "<body style=\"font-family:sans-serif;background:#10141a;color:#e6e9ee;padding:48px\">"
    "<h1 style=\"font-size:20px\">Доступ только из приложения</h1>"
    "<p>Откройте Tavmir из его окна или значка в области уведомлений. "
    "Адрес, который программа пишет при запуске, тоже подходит.</p></body></html>";

// httpCore is the library's server used for one request at a time on a
// connection the front door (front.h) hands over.
class httpCore : public httplib::Server {
 public:
  using httplib::Server::process_request;
  // The library's streamed answers go on while it holds a listening socket
  // and end once it holds none: it holds the real one (never using it) until
  // the server shuts down.
  void adopt(intptr_t fd) { svr_sock_ = static_cast<socket_t>(fd); }
  void disown() { svr_sock_ = INVALID_SOCKET; }
};

// connStream is the library's view of a connection.
class connStream final : public httplib::Stream {
 public:
  explicit connStream(conn& c) : c_(c) {}
  bool is_readable() const override { return c_.readable(); }
  bool is_writable() const override { return c_.writable(); }
  ssize_t read(char* ptr, size_t size) override { return c_.read(ptr, size); }
  ssize_t write(const char* ptr, size_t size) override { return c_.write(ptr, size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { sock::PeerAddress(c_.handle(), ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { sock::LocalAddress(c_.handle(), ip, port); }
  // Open connections are bounded, so the socket's number stays small (the
  // library answers 500 for one beyond what select can wait on).
  socket_t socket() const override { return static_cast<socket_t>(c_.handle()); }

 private:
  conn& c_;
};

// closeAfter is where the answer being written on this thread reports that
// its connection ends after it.
thread_local bool* closeAfter = nullptr;

// cookieHolds reports whether a Cookie header's "name=value" pairs give
// name the value token.
bool cookieHolds(std::string_view cookies, std::string_view name, std::string_view token) {
  size_t at = 0;
  while (at < cookies.size()) {
    size_t end = cookies.find(';', at);
    if (end == std::string_view::npos) end = cookies.size();
    std::string_view pair = cookies.substr(at, end - at);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=' &&
        SameToken(pair.substr(name.size() + 1), token)) {
      return true;
    }
    at = end + 1;
  }
  return false;
}

// headCarriesToken reports whether a request head (its raw lines) carries
// the token in the header or the cookie. It only decides which workers may
// serve the request; the request itself is checked in full later.
bool headCarriesToken(std::string_view head, std::string_view cookieName, std::string_view token) {
  if (token.empty()) return false;
  size_t at = head.find('\n');
  while (at != std::string_view::npos && at + 1 < head.size()) {
    size_t end = head.find('\n', at + 1);
    std::string_view line = head.substr(at + 1, (end == std::string_view::npos ? head.size() : end) - at - 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name = lower(std::string(line.substr(0, colon)));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      if (name == "cookie" && cookieHolds(value, cookieName, token)) return true;
      if (name == lower(std::string(TokenHeader)) && SameToken(value, token)) return true;
    }
    at = end;
  }
  return false;
}

}  // namespace

class HttpServer::impl {
 public:
  impl(serverState& st, std::unique_ptr<base::TcpListener> l, const std::string& listenAddr, HttpOptions o)
      : st_(st), listener_(std::move(l)), opts_(o) {
    buildRoutes();
    allowHosts(listenAddr);
    if (opts_.Token.empty()) {
      // No token given: one nobody knows, so nothing is served by mistake.
      // Without a random source there is none at all: every request is
      // refused rather than one a caller could guess.
      auto t = RandomToken();
      if (t) opts_.Token = *t;
    }
    st_.slots.setCap(opts_.MaxStreams);
    core_.set_keep_alive_timeout(static_cast<time_t>(
        std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(opts_.KeepAlive).count())));
    core_.set_keep_alive_max_count(1000);
    core_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      return preRoute(req, res);
    });
    core_.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
      return refuse(req, res) ? res.status : 100;
    });
    core_.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
      if (closeAfter && res.get_header_value("Connection") == "close") *closeAfter = true;
    });
    auto plain = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res, nullptr); };
    auto withBody = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& r) {
      dispatch(req, res, &r);
    };
    core_.Get(".*", plain);
    core_.Options(".*", plain);
    core_.Post(".*", withBody);
    core_.Put(".*", withBody);
    core_.Patch(".*", withBody);
    core_.Delete(".*", withBody);
    core_.adopt(listener_->NativeHandle());
    FrontOptions fo;
    fo.Threads = std::max(opts_.Threads, 1);
    fo.Reserve = std::clamp(opts_.Reserve, 0, fo.Threads - 1);
    fo.MaxConnections = std::max<size_t>(opts_.MaxConnections, 1);
    fo.HeadTimeout = opts_.HeadTimeout;
    fo.KeepAlive = opts_.KeepAlive;
    front_ = std::make_unique<FrontDoor>(
        static_cast<sock::Handle>(listener_->NativeHandle()), fo, [this](conn& c) { return serveOne(c); },
        [this](std::string_view head) { return headCarriesToken(head, cookieName_, opts_.Token); });
  }

  Status serve() {
    {
      std::lock_guard lock(listenerMu_);
      if (shut_.load()) return OK();
      serving_ = true;
    }
    bool ok = front_->Run();
    std::lock_guard lock(listenerMu_);
    listener_->Close();
    if (ok || shut_.load()) return OK();
    return MakeError("webui: accept failed");
  }

  void shutdown() {
    if (shut_.exchange(true)) return;
    front_->Stop();
    core_.disown();
    st_.slots.endAll();
    // A serving front door closes the listener once it has left it.
    std::lock_guard lock(listenerMu_);
    if (!serving_) listener_->Close();
  }

  std::string addr() const {
    std::lock_guard lock(listenerMu_);
    return listener_->Addr();
  }

 private:
  // lookup finds the handler of an exact path; every other path is the
  // index.
  handlerFn lookup(const std::string& path) const {
    auto it = routes_.find(path);
    return it == routes_.end() ? routeIndex : it->second;
  }

  void buildRoutes() {
    routes_["/favicon.png"] = routeFavicon;
    routes_["/favicon.ico"] = routeFavicon;
    routes_["/connect"] = routeConnect;
    routes_["/stream"] = routeStream;
    routes_["/h26x"] = routeH26x;
    routes_["/tiles"] = routeTiles;
    routes_["/view"] = routeView;
    routes_["/input"] = routeInput;
    routes_["/cursor"] = routeCursor;
    routes_["/message"] = routeMessage;
    routes_["/state"] = routeState;
    routes_["/fs/open"] = routeFsOpen;
    routes_["/fs/close"] = routeFsClose;
    routes_["/fs/list"] = routeFsList;
    routes_["/fs/get"] = routeFsGet;
    routes_["/fs/put"] = routeFsPut;
    routes_["/privacy"] = routePrivacy;
    if (st_.showHost) routes_["/hoststatus"] = routeHostStatus;
    if (st_.book) {
      routes_["/devices"] = routeDevices;
      routes_["/devices/remove"] = routeDevicesRemove;
      routes_["/devices/fav"] = routeDevicesFav;
    }
    if (st_.sessions) {
      routes_["/sessions"] = routeSessionsList;
      routes_["/sessions/decide"] = routeSessionsDecide;
      routes_["/sessions/kill"] = routeSessionsKill;
    }
  }

  void allowHosts(const std::string& listenAddr) {
    std::string port;
    if (auto bound = base::SplitHostPort(listener_->Addr())) port = bound->second;
    std::string host;
    if (auto hp = base::SplitHostPort(listenAddr)) host = hp->first;
    hosts_.insert(lower(base::JoinHostPort(host, port)));
    if (IsLoopbackAddress(base::JoinHostPort(host, port)) || IsLoopbackAddress(listener_->Addr())) {
      for (const char* h : {"127.0.0.1", "localhost", "::1"}) hosts_.insert(base::JoinHostPort(h, port));
    }
    // Browsers leave the default port out of the Host header.
    if (port == "80") {
      std::set<std::string> bare;
      for (const auto& h : hosts_) bare.insert(h.substr(0, h.size() - 3));
      hosts_.insert(bare.begin(), bare.end());
    }
    for (const auto& h : hosts_) origins_.insert("http://" + h);
    cookieName_ = TokenCookieName(port);
  }

  // refuse runs the checks made before routing; when it refuses, the answer
  // is filled (and the connection closed when a body is left unread).
  bool refuse(const httplib::Request& req, httplib::Response& res) {
    // Two of a header the checks below read would leave it open which one
    // counts (a proxy or the browser may read the other).
    for (const char* name : {"Host", "Origin", "Sec-Fetch-Site", "Content-Length", "Transfer-Encoding"}) {
      if (req.get_header_value_count(name) > 1) {
        answerError(res, 400, "bad request");
        endConnectionAfter(res);
        return true;
      }
    }
    // A page from elsewhere that reached us through DNS rebinding names its
    // own host; programs on other machines are not served at all.
    if (!loopbackIP(req.remote_addr) || !hosts_.count(lower(req.get_header_value("Host")))) {
      answerError(res, 403, "forbidden host");
      endConnectionAfter(res);
      return true;
    }
    handlerFn fn = lookup(req.path);
    bool page = fn == routeIndex || fn == routeFavicon;
    if (!authorized(req, res, page)) {
      endConnectionAfter(res);
      return true;
    }
    if (!page) {
      // Other web sites may send requests here but not act through them:
      // the browser names the page's origin, and whether it is this site.
      if (req.has_header("Origin") && !origins_.count(lower(req.get_header_value("Origin")))) {
        answerError(res, 403, "forbidden origin");
        endConnectionAfter(res);
        return true;
      }
      if (req.has_header("Sec-Fetch-Site")) {
        auto site = req.get_header_value("Sec-Fetch-Site");
        if (site != "same-origin" && site != "none") {
          answerError(res, 403, "forbidden origin");
          endConnectionAfter(res);
          return true;
        }
      }
    }
    // Bodies are bounded before anything is read; "/fs/put" streams its
    // body and reads no more than the size it declares.
    bool streamed = fn == routeFsPut && req.method == "POST";
    if (req.has_header("Content-Length")) {
      auto text = req.get_header_value("Content-Length");
      uint64_t n = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), n);
      if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) {
        answerError(res, 400, "bad request");
        endConnectionAfter(res);
        return true;
      }
      if (!streamed && n > kMaxBody) {
        answerError(res, 413, "request body too large");
        endConnectionAfter(res);
        return true;
      }
    }
    return false;
  }

  // authorized checks the app's token. The entry address (GET with
  // "?token=") is answered here with the cookie and a redirect; false with
  // the answer filled in when the request may not go on.
  bool authorized(const httplib::Request& req, httplib::Response& res, bool page) {
    if (opts_.Token.empty()) {
      forbidden(res, page);
      return false;
    }
    if (req.has_param("token")) {
      if (req.method == "GET" && req.get_param_value_count("token") == 1 &&
          SameToken(req.get_param_value("token"), opts_.Token)) {
        res.status = 303;
        // Back to the same page; anything but a route of ours (a path such
        // as "//elsewhere" would leave the app) goes to the app page.
        res.set_header("Location", routes_.count(req.path) != 0 ? req.path : "/");
        res.set_header("Set-Cookie", cookieName_ + "=" + opts_.Token + "; HttpOnly; SameSite=Strict; Path=/");
        res.set_header("Cache-Control", "no-store");
        res.set_header("Referrer-Policy", "no-referrer");
        return false;
      }
      forbidden(res, page);
      return false;
    }
    if (req.has_header(std::string(TokenHeader)) &&
        SameToken(req.get_header_value(std::string(TokenHeader)), opts_.Token)) {
      return true;
    }
    for (size_t i = 0, n = req.get_header_value_count("Cookie"); i < n; i++) {
      if (cookieHolds(req.get_header_value("Cookie", i), cookieName_, opts_.Token)) return true;
    }
    forbidden(res, page);
    return false;
  }

  static void forbidden(httplib::Response& res, bool page) {
    if (!page) return answerError(res, 403, "forbidden");
    // A person who typed the address sees what to do instead.
    answerHTML(res, std::string(kForbiddenPage));
    res.status = 403;
  }

  httplib::Server::HandlerResponse preRoute(const httplib::Request& req, httplib::Response& res) {
    if (refuse(req, res)) return httplib::Server::HandlerResponse::Handled;
    static const std::set<std::string> withBody = {"POST", "PUT", "PATCH", "DELETE"};
    bool hasBody = req.has_header("Transfer-Encoding") ||
                   (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
    // No route reads the body of another method: such a request is refused
    // and its connection ends, so that the body is never taken for the next
    // request.
    if (hasBody && !withBody.count(req.method)) {
      answerError(res, 400, "bad request");
      endConnectionAfter(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    static const std::set<std::string> routed = {"GET", "HEAD", "OPTIONS", "POST", "PUT", "PATCH", "DELETE"};
    if (!routed.count(req.method)) {
      // Methods the library does not route are answered here.
      dispatch(req, res, nullptr);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  // serveOne answers the request whose head c holds; true when the
  // connection stays open for another.
  bool serveOne(conn& c) {
    connStream s(c);
    bool closed = false, close = false;
    closeAfter = &close;
    bool ok = core_.process_request(s, front_->stopping(), closed, nullptr);
    closeAfter = nullptr;
    return ok && !closed && !close;
  }

  void dispatch(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    call c{req, res, reader};
    if (auto q = req.target.find('?'); q != std::string::npos) parseURLEncoded(req.target.substr(q + 1), c.queryForm);
    handlerFn fn = lookup(req.path);
    // A request with neither Content-Length nor Transfer-Encoding has no
    // body (it is not read up to the connection's end).
    const bool bodyless = !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding");
    if (!(fn == routeFsPut && req.method == "POST") && !bodyless && !readBody(c)) {
      endConnectionAfter(res);
      return;
    }
    fn(st_, c);
    if (c.close) endConnectionAfter(res);
  }

  serverState& st_;
  mutable std::mutex listenerMu_;  // guards closing listener_ and serving_
  std::unique_ptr<base::TcpListener> listener_;
  bool serving_ = false;
  HttpOptions opts_;
  httpCore core_;
  std::unique_ptr<FrontDoor> front_;
  std::map<std::string, handlerFn> routes_;
  std::set<std::string> hosts_;    // Host header values served (lower case)
  std::set<std::string> origins_;  // this app's origins (lower case)
  std::string cookieName_;         // the token's cookie on this port
  std::atomic<bool> shut_{false};
};

std::unique_ptr<HttpServer> HttpServer::New(Server& srv, std::unique_ptr<base::TcpListener> listener,
                                            const std::string& listenAddr, HttpOptions opts) {
  return std::unique_ptr<HttpServer>(
      new HttpServer(std::make_unique<impl>(*srv.st_, std::move(listener), listenAddr, opts)));
}

HttpServer::HttpServer(std::unique_ptr<impl> p) : p_(std::move(p)) {}

HttpServer::~HttpServer() { Shutdown(); }

Status HttpServer::Serve() { return p_->serve(); }
void HttpServer::Shutdown() { p_->shutdown(); }
std::string HttpServer::Addr() const { return p_->addr(); }

}  // namespace tavmir::webui
