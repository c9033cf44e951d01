// The request side of the app server (private header, includes httplib):
// what a route handler sees of one request, the answer conventions and the
// route handlers.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "webui/internal.h"

namespace tavmir::webui {

// Request bodies above this size are refused ("/fs/put" streams instead).
inline constexpr size_t kMaxBody = 1 << 20;

// call is one request as a route handler sees it.
struct call {
  const httplib::Request& req;
  httplib::Response& res;
  // reader reads the body; set for POST, PUT, PATCH and DELETE.
  const httplib::ContentReader* reader = nullptr;
  // The body and its form fields, read before the handler runs (every route
  // but "/fs/put", which streams its body itself).
  std::string body;
  std::multimap<std::string, std::string> bodyForm;
  // The URL query's fields ("+" and %XX decoded).
  std::multimap<std::string, std::string> queryForm;

  bool isPost() const { return req.method == "POST"; }
  // form is a form field: from a URL-encoded or multipart body, else from
  // the URL query.
  std::string form(const std::string& key) const;
  // query is a field of the URL query only.
  std::string query(const std::string& key) const;
  // closeAfter makes the connection end after this answer (a body was left
  // unread, and must not be taken for the next request).
  void closeAfter() { close = true; }
  bool close = false;
};

// ---- answers ----
void answerNoContent(httplib::Response& res);
// answerError: plain text with nosniff, the message and a line feed.
void answerError(httplib::Response& res, int status, std::string_view message);
// answerJSON: one JSON value (already encoded with the three escapes) and a
// line feed.
void answerJSON(httplib::Response& res, std::string json);
// answerHTML: a page, never to be framed by another site.
void answerHTML(httplib::Response& res, std::string html);
// endConnectionAfter makes the connection end once the answer (a plain
// body) is written: the library keeps a connection open unless the request
// asked otherwise or writing fails, so the body is written by a content
// provider that then reports failure.
void endConnectionAfter(httplib::Response& res);

// ---- body reading ----
// readBody reads the whole body into c.body (and its form fields into
// c.bodyForm), at most kMaxBody bytes. Fails with 413 when longer, 400 when
// it breaks off; the answer is then filled and the connection closed.
bool readBody(call& c);

// jsonNumber writes a double the way the pages' JSON expects: the shortest
// decimal form that reads back to the same value.
std::string jsonNumber(double v);

// ---- route handlers (routes_app.cpp, routes_stream.cpp, routes_files.cpp) ----
using handlerFn = void (*)(serverState& st, call& c);

void routeIndex(serverState& st, call& c);
void routeFavicon(serverState& st, call& c);
void routeConnect(serverState& st, call& c);
void routeStream(serverState& st, call& c);
void routeH26x(serverState& st, call& c);
void routeTiles(serverState& st, call& c);
void routeView(serverState& st, call& c);
void routeInput(serverState& st, call& c);
void routeCursor(serverState& st, call& c);
void routeMessage(serverState& st, call& c);
void routeState(serverState& st, call& c);
void routeFsOpen(serverState& st, call& c);
void routeFsClose(serverState& st, call& c);
void routeFsList(serverState& st, call& c);
void routeFsGet(serverState& st, call& c);
void routeFsPut(serverState& st, call& c);
void routePrivacy(serverState& st, call& c);
void routeHostStatus(serverState& st, call& c);
void routeDevices(serverState& st, call& c);
void routeDevicesRemove(serverState& st, call& c);
void routeDevicesFav(serverState& st, call& c);
void routeSessionsList(serverState& st, call& c);
void routeSessionsDecide(serverState& st, call& c);
void routeSessionsKill(serverState& st, call& c);

}  // namespace tavmir::webui
