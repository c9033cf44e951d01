// The few socket calls the app server's connection handling makes, behind
// one declaration per platform (sock_posix.cpp, sock_win.cpp): waiting on
// many sockets at once, accepting without blocking, and sending and
// receiving what is ready now. Every accepted socket is non-blocking; the
// callers wait with WaitAll.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavmir::webui::sock {

using Handle = intptr_t;
inline constexpr Handle kNone = -1;

// One socket to wait on: want is kIn and/or kOut; the results are set by
// WaitAll (failed: the connection broke or was reset).
inline constexpr short kIn = 1;
inline constexpr short kOut = 2;
struct Waiting {
  Handle h = kNone;
  short want = 0;
  bool in = false, out = false, failed = false;
};

// WaitAll waits until one of ws is ready or timeoutMs passes (-1: no
// limit); false on a failure of the wait itself.
bool WaitAll(std::vector<Waiting>& ws, int timeoutMs);
// WaitOne is WaitAll for one socket; false on a timeout.
bool WaitOne(Handle h, short want, int timeoutMs, bool* failed = nullptr);

// PrepareListener makes accepting on h never block.
void PrepareListener(Handle h);
// Accept takes one waiting connection, non-blocking and with Nagle off;
// kNone when none is waiting (or it failed).
Handle Accept(Handle listener);

// Recv and Send move what they can without waiting: the count, 0 from Recv
// at the peer's end, kWouldBlock when nothing can move now, kFailed on an
// error.
inline constexpr long kWouldBlock = -1;
inline constexpr long kFailed = -2;
long Recv(Handle h, char* buf, size_t n);
// Alive reports whether the peer may still send: false once it has ended
// its side or the connection broke (bytes waiting are left in place).
bool Alive(Handle h);
long Send(Handle h, const char* buf, size_t n);

// Close closes the socket; ShutdownBoth ends both directions without
// closing (the peer sees the end, a thread using the socket fails).
void Close(Handle h);
void ShutdownBoth(Handle h);

// PeerAddress and LocalAddress give the numeric IP and the port.
void PeerAddress(Handle h, std::string& ip, int& port);
void LocalAddress(Handle h, std::string& ip, int& port);

// MakePair connects two sockets to each other (to wake a waiting thread).
bool MakePair(Handle& a, Handle& b);

}  // namespace tavmir::webui::sock
