// Test support: plain HTTP/1.1 exchanges with a running app server, one
// request per connection, the app's token sent along when known.
#pragma once

#include <chrono>
#include <fstream>
#include <string>

#include "base/bytes.h"
#include "base/net.h"

namespace tavmir::testing {

// AppToken reads an app's token from its data folder ("" when missing).
inline std::string AppToken(const std::string& dataDir) {
  std::ifstream in(dataDir + "/app-token");
  std::string t;
  std::getline(in, t);
  return t;
}

// ReadToEnd reads a stream until it ends or stays silent for quiet.
inline std::string ReadToEnd(base::Stream& s, std::chrono::milliseconds quiet) {
  std::string raw;
  for (;;) {
    s.SetReadDeadline(std::chrono::steady_clock::now() + quiet);
    uint8_t b[65536];
    auto r = s.Read(b, sizeof b);
    if (!r) break;
    raw.append(reinterpret_cast<char*>(b), *r);
  }
  return raw;
}

// HttpAnswer is one exchange's answer; status 0 when none came.
struct HttpAnswer {
  int status = 0;
  std::string headers, body;
};

// AppRequest sends one request (the connection closes after it) with the
// token (when not empty) and reads the whole answer.
inline HttpAnswer AppRequest(const std::string& addr, const std::string& token, const std::string& method,
                             const std::string& path, const std::string& body = "", const std::string& type = "") {
  HttpAnswer a;
  auto s = base::DialTCP(addr, base::Background());
  if (!s) return a;
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n";
  if (!token.empty()) req += "X-Tavmir-Token: " + token + "\r\n";
  if (!type.empty()) req += "Content-Type: " + type + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (!(*s)->Write(AsBytes(req))) return a;
  const std::string raw = ReadToEnd(**s, std::chrono::seconds(30));
  const auto end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return a;
  a.status = std::stoi(raw.substr(9, 3));
  a.headers = raw.substr(0, end);
  a.body = raw.substr(end + 4);
  return a;
}

}  // namespace tavmir::testing
