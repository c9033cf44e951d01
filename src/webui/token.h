// The local app's per-user secret.
//
// The app server listens on a loopback port that every local user (and every
// web page the user opens) can reach. The Host and Origin checks keep other
// web sites out; the token keeps other local users out: it lives in the
// owner's data folder (owner-only file "app-token"), and only someone who can
// read it gets in. The window, the tray, "open", a second instance and the
// printed address open AppEntryURL; the server answers that with a cookie
// and a redirect to the address without the token, and from then on every
// request carries the cookie (or the header X-Tavmir-Token).
//
// Any thread. Errors: those of reading and writing the file, and
// "webui: random source failed".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavmir::webui {

inline constexpr std::string_view AppTokenFile = "app-token";
// The header a program (not a browser) sends the token in.
inline constexpr std::string_view TokenHeader = "X-Tavmir-Token";

// LoadOrCreateAppToken returns the token kept in dir/app-token: 64 lowercase
// hexadecimal digits. On first use (or when the file holds anything else)
// it makes a new one from the random source and writes it owner-only,
// creating dir when missing. An empty dir (no data folder known) gives a
// new token that is kept nowhere.
[[nodiscard]] Result<std::string> LoadOrCreateAppToken(const std::string& dir);

// RandomToken makes a new token (64 lowercase hexadecimal digits) from the
// random source.
[[nodiscard]] Result<std::string> RandomToken();

// AppEntryURL is "http://<addr>/?token=<token>".
std::string AppEntryURL(const std::string& addr, const std::string& token);

// TokenCookieName is the cookie that carries the token for the app on port:
// cookies are kept per host, not per port, so two apps on one machine each
// need a name of their own.
std::string TokenCookieName(const std::string& port);

// SameToken compares a presented token with the real one in time that does
// not depend on where they differ.
bool SameToken(std::string_view presented, std::string_view real);

}  // namespace tavmir::webui
