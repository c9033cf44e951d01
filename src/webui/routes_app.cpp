// Routes of the app page and the viewer session: pages, favicon, connect,
// input, cursor, chat, state, privacy; the device book, the local host's
// sessions and status.
#include <charconv>

#include "agent/input_service.h"
#include "base/json.h"

#include "webui/http_internal.h"
#include "webui/pages.h"

namespace tavmir::webui {

namespace {

// utf8Space returns the length of a white-space character at s[i] (ASCII
// blanks and the Unicode spaces), or 0.
size_t utf8Space(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;   // U+1680
  if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;                                                  // U+2000..U+200A, U+2028, U+2029, U+202F
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;   // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;   // U+3000
  return 0;
}

// trimSpace drops white space at both ends.
std::string trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = utf8Space(s, b);
    if (n == 0) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back over one character and test it.
    size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) k--;
    size_t n = utf8Space(s, k);
    if (n == 0 || k + n != e) break;
    e = k;
  }
  return std::string(s.substr(b, e - b));
}

// deviceID cleans a typed device ID: blanks removed, white space trimmed.
std::string deviceID(const std::string& typed) {
  std::string out;
  for (char c : typed)
    if (c != ' ') out += c;
  return trimSpace(out);
}

bool flag(const call& c, const std::string& key) { return c.form(key) == "1"; }

}  // namespace

void routeIndex(serverState& st, call& c) {
  if (!st.isConnected()) {
    answerHTML(c.res, std::string(appPage()));
    return;
  }
  std::string mode, device;
  {
    std::lock_guard lock(st.mu);
    mode = st.mode;
    device = st.device;
  }
  if (mode == "nohw") {
    answerHTML(c.res, std::string(noHardwarePage()));
    return;
  }
  auto page = fillTemplate(mode == "h26x" ? h26xViewerPage() : tileViewerPage(), htmlEscape(device), st.viewedMonitor());
  if (!page) {
    st.log->Log(page.error().message());
    answerError(c.res, 500, page.error().message());
    return;
  }
  answerHTML(c.res, std::move(*page));
}

void routeFavicon(serverState&, call& c) {
  c.res.status = 200;
  c.res.set_header("Cache-Control", "public, max-age=86400");
  c.res.set_content(std::string(faviconPNG()), "image/png");
}

void routeConnect(serverState& st, call& c) {
  if (!c.isPost()) return answerError(c.res, 405, "POST only");
  std::string id = deviceID(c.form("id"));
  std::string code = trimSpace(c.form("code"));
  std::string password = c.form("password");
  if (id.empty() || (code.empty() && password.empty())) {
    return answerError(c.res, 400, "укажите ID и код или пароль");
  }
  if (auto st2 = st.connect(id, code, password); !st2) return answerError(c.res, 502, st2.error().message());
  answerNoContent(c.res);
}

void routeInput(serverState& st, call& c) {
  if (!c.isPost()) return answerError(c.res, 405, "POST only");
  auto s = st.connectedSession();
  if (!s) return answerError(c.res, 409, "not connected");
  protocol::InputEvent ev;
  if (!protocol::Decode(AsBytes(c.body), ev)) return answerError(c.res, 400, "bad request");
  // The host types no text above its limit: say so here instead.
  if (ev.kind == "text" && ev.text.size() > agent::MaxTypedText) return answerError(c.res, 413, "text too long");
  // Input goes to the monitor being viewed, whatever the page says.
  ev.monitor = st.viewedMonitor();
  if (auto r = s->SendInput(ev); !r) return answerError(c.res, 502, r.error().message());
  answerNoContent(c.res);
}

void routeCursor(serverState& st, call& c) {
  protocol::Cursor cur;
  int64_t w, h;
  {
    std::lock_guard lock(st.curMu);
    cur = st.cur;
    w = st.curW;
    h = st.curH;
  }
  double x = 0, y = 0;
  if (w >= 1 && h >= 1) {
    x = static_cast<double>(cur.x) / static_cast<double>(w);
    y = static_cast<double>(cur.y) / static_cast<double>(h);
  }
  answerJSON(c.res, std::string("{\"visible\":") + (cur.visible ? "true" : "false") + ",\"x\":" + jsonNumber(x) +
                        ",\"y\":" + jsonNumber(y) + "}");
}

void routeMessage(serverState& st, call& c) {
  if (!c.isPost()) return answerError(c.res, 405, "POST only");
  auto s = st.connectedSession();
  if (!s) return answerError(c.res, 409, "not connected");
  protocol::ChatMessage m;
  if (!protocol::Decode(AsBytes(c.body), m) || m.text.empty()) return answerError(c.res, 400, "bad request");
  if (auto r = s->SendChat(m.text); !r) return answerError(c.res, 502, r.error().message());
  answerNoContent(c.res);
}

namespace {

// viewJSON is the stream settings, the codec the host is using now and the
// monitors the host listed (names as the host gave them).
std::string viewJSON(serverState& st) {
  namespace json = base::json;
  json::Json j = json::Json::object();
  std::string mode, codec;
  std::shared_ptr<auStream> a;
  std::vector<protocol::MonitorInfo> monitors;
  {
    std::lock_guard lock(st.mu);
    json::Put(j, "fps", st.fps);
    json::Put(j, "scale", st.scale);
    codec = st.codecPref;
    mode = st.mode;
    a = st.aus;
    monitors = st.monitors;
    json::Put(j, "monitor", st.monitor);
  }
  std::string in;
  if (mode == "tiles") in = st.tiles->codec();
  if (mode == "h26x" && a) in = a->getCodec();
  json::Put(j, "codec", codec == "tiles" || codec == "h264" || codec == "hevc" ? codec : std::string("auto"));
  json::Put(j, "using", in);
  json::Json list = json::Json::array();
  for (const auto& m : monitors) {
    json::Json e = json::Json::object();
    json::Put(e, "index", m.index);
    json::Put(e, "name", m.name);
    json::Put(e, "width", m.width);
    json::Put(e, "height", m.height);
    list.push_back(std::move(e));
  }
  j["monitors"] = std::move(list);
  return json::Dump(j);
}

// intField reads a whole number from a form field: nothing when the field
// is absent or empty, -2 when it is not a number.
int intField(const call& c, const std::string& key) {
  std::string v = c.form(key);
  if (v.empty()) return -1;
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 0) return -2;
  return n;
}

}  // namespace

// routeView reads (GET) or changes (POST: fps, scale, codec; each may be
// left out) the stream settings; a change restarts the stream in place.
void routeView(serverState& st, call& c) {
  if (c.req.method == "GET") return answerJSON(c.res, viewJSON(st));
  if (!c.isPost()) return answerError(c.res, 405, "GET or POST");
  const int fps = intField(c, "fps");
  const int scale = intField(c, "scale");
  const std::string codec = c.form("codec");
  const int monitor = intField(c, "monitor");
  if (fps == -2 || fps == 0 || fps > 60) return answerError(c.res, 400, "fps must be 1 to 60");
  if (scale == -2 || scale == 3 || scale > 4) return answerError(c.res, 400, "scale must be 0, 1, 2 or 4");
  if (!codec.empty() && codec != "tiles" && codec != "h264" && codec != "hevc") {
    return answerError(c.res, 400, "codec must be tiles, h264 or hevc");
  }
  if (monitor != -1) {
    bool listed = false;
    {
      std::lock_guard lock(st.mu);
      for (const auto& m : st.monitors) listed = listed || m.index == monitor;
    }
    if (!listed) return answerError(c.res, 400, "no such monitor");
  }
  st.setView(fps, scale, codec, monitor);
  answerJSON(c.res, viewJSON(st));
}

void routeState(serverState& st, call& c) {
  answerJSON(c.res, std::string("{\"connected\":") + (st.isConnected() ? "true" : "false") + "}");
}

void routePrivacy(serverState& st, call& c) {
  if (!c.isPost()) return answerError(c.res, 405, "POST only");
  auto s = st.connectedSession();
  if (!s) return answerError(c.res, 409, "not connected");
  if (auto r = s->SetPrivacy(flag(c, "blank"), flag(c, "block")); !r) {
    return answerError(c.res, 502, r.error().message());
  }
  answerNoContent(c.res);
}

void routeHostStatus(serverState& st, call& c) {
  agent::HostStatus h;
  {
    std::lock_guard lock(st.hostMu);
    h = st.host;
  }
  // The code is a credential of the moment: never kept by a cache.
  c.res.set_header("Cache-Control", "no-store");
  answerJSON(c.res, agent::EncodeHostStatus(h));
}

void routeDevices(serverState& st, call& c) {
  if (c.req.method == "GET") return answerJSON(c.res, addressbook::EncodeDeviceList(st.book->List()));
  if (!c.isPost()) return answerError(c.res, 405, "GET or POST");
  std::string id = deviceID(c.form("id"));
  if (id.empty()) return answerError(c.res, 400, "id required");
  if (auto r = st.book->Add(id, trimSpace(c.form("alias"))); !r) {
    return answerError(c.res, addressbook::IsLimitError(r.error()) ? 400 : 500, r.error().message());
  }
  answerNoContent(c.res);
}

void routeDevicesFav(serverState& st, call& c) {
  if (!c.isPost()) return answerError(c.res, 405, "POST only");
  std::string id = deviceID(c.form("id"));
  if (id.empty()) return answerError(c.res, 400, "id required");
  if (auto r = st.book->SetFav(id, flag(c, "fav")); !r) {
    return answerError(c.res, addressbook::IsLimitError(r.error()) ? 400 : 500, r.error().message());
  }
  answerNoContent(c.res);
}

void routeDevicesRemove(serverState& st, call& c) {
  if (!c.isPost()) return answerError(c.res, 405, "POST only");
  std::string id = deviceID(c.form("id"));
  if (id.empty()) return answerError(c.res, 400, "id required");
  if (auto r = st.book->Remove(id); !r) {
    return answerError(c.res, addressbook::IsLimitError(r.error()) ? 400 : 500, r.error().message());
  }
  answerNoContent(c.res);
}

void routeSessionsList(serverState& st, call& c) { answerJSON(c.res, agent::EncodeSessionList(st.sessions->List())); }

void routeSessionsDecide(serverState& st, call& c) {
  if (!c.isPost()) return answerError(c.res, 405, "POST only");
  // Session IDs keep inner blanks, unlike device IDs.
  std::string id = trimSpace(c.form("id"));
  if (id.empty()) return answerError(c.res, 400, "id required");
  agent::Permissions p{flag(c, "control"), flag(c, "clipboard"), flag(c, "files"), flag(c, "audio")};
  if (!st.sessions->Decide(id, flag(c, "allow"), p)) return answerError(c.res, 404, "unknown session");
  answerNoContent(c.res);
}

void routeSessionsKill(serverState& st, call& c) {
  if (!c.isPost()) return answerError(c.res, 405, "POST only");
  std::string id = trimSpace(c.form("id"));
  if (id.empty()) return answerError(c.res, 400, "id required");
  if (!st.sessions->Kill(id)) return answerError(c.res, 404, "unknown session");
  answerNoContent(c.res);
}

}  // namespace tavmir::webui
