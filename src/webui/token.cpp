#include "webui/token.h"

#include <openssl/rand.h>

#include <algorithm>

#include "base/bytes.h"
#include "base/encoding.h"
#include "base/paths.h"

namespace tavmir::webui {

namespace {

bool wellFormed(std::string_view t) {
  return t.size() == 64 && std::all_of(t.begin(), t.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

Result<std::string> LoadOrCreateAppToken(const std::string& dir) {
  // No data folder known: a token for this run only.
  if (dir.empty()) return RandomToken();
  const std::string path = base::PathToUTF8(base::PathFromUTF8(dir) / std::string(AppTokenFile));
  if (auto content = base::ReadFile(path)) {
    std::string t(AsString(*content));
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    if (wellFormed(t)) return t;
  }
  auto token = RandomToken();
  if (!token) return token;
  if (auto st = base::EnsurePrivateDir(dir); !st) return tl::unexpected(st.error());
  if (auto st = base::WritePrivateFile(path, AsBytes(*token + "\n")); !st) return tl::unexpected(st.error());
  return token;
}

Result<std::string> RandomToken() {
  uint8_t raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return MakeError("webui: random source failed");
  return base::HexEncode(ByteView(raw, sizeof raw));
}

std::string AppEntryURL(const std::string& addr, const std::string& token) {
  return "http://" + addr + "/?token=" + token;
}

std::string TokenCookieName(const std::string& port) { return "tavmir_token_" + port; }

bool SameToken(std::string_view presented, std::string_view real) {
  if (presented.size() != real.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < real.size(); i++) diff |= static_cast<unsigned char>(presented[i] ^ real[i]);
  return diff == 0;
}

}  // namespace tavmir::webui
