// Private to the tlsutil module and its tests.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/net.h"
#include "tlsutil/tlsutil.h"

struct ssl_st;
struct ssl_ctx_st;

namespace tavmir::tlsutil {


// clientConfigWithRoots is ClientConfig whose standard verification trusts
// the given DER certificates instead of the system's roots (tests run a
// private CA on loopback).
Config clientConfigWithRoots(std::string_view pin, bool insecure, const std::vector<Bytes>& rootsDER);

// Socket helpers, one implementation per platform (socket_posix.cpp,
// socket_win.cpp) but attach.
namespace sock {
// setNonBlocking switches the socket to non-blocking mode.
[[nodiscard]] Status setNonBlocking(intptr_t fd);
// setBlocking switches it back (the tests' blocking TLS server; sockets of
// base are non-blocking on Windows).
[[nodiscard]] Status setBlocking(intptr_t fd);
// wait blocks until fd is readable (forWrite false) or writable, the
// deadline passes ("i/o timeout") or closed becomes true and the socket is
// shut down ("use of closed network connection").
[[nodiscard]] Status wait(intptr_t fd, bool forWrite, const base::Deadline& deadline, const std::atomic<bool>& closed);
// attach connects the TLS connection to the socket (socket_bio.cpp). Writes
// must never raise SIGPIPE on a connection the peer has closed, so the
// write side is a small custom BIO over sendSome.
[[nodiscard]] bool attach(ssl_st* ssl, intptr_t fd);
// sendSome sends up to len bytes of data (POSIX: with MSG_NOSIGNAL): the
// count sent, or -1 with retry set when the socket would block, or -1 on an
// error, whose code is left in errno for lastError.
long sendSome(intptr_t fd, const char* data, size_t len, bool& retry);
// loadSystemRoots makes ctx trust the operating system's root
// certificates (POSIX: OpenSSL's default paths; Windows: the "ROOT"
// certificate store of the system).
[[nodiscard]] bool loadSystemRoots(ssl_ctx_st* ctx);
// lastError is the text of the last socket error of this thread.
std::string lastError();
// isIP reports whether host is a numeric IPv4 or IPv6 address.
bool isIP(std::string_view host);
}  // namespace sock

}  // namespace tavmir::tlsutil
