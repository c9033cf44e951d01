// Test harness for the relay: runs the real tavmir-relay program on loopback
// and speaks to it as scripted hosts and viewers over TLS.
//
// RelayProcess starts the program (a ChildProcess) with ephemeral ports and a
// temporary data directory and learns its addresses and certificate pin from
// the log. Client dials the relay with tlsutil, pinned to the certificate the
// relay announced (so every successful dial proves the relay presents that
// certificate), and wraps the stream as a protocol::Conn with helpers.
//
// Both are used from the test's own thread; a Client may additionally be
// written from one other thread while the test thread reads.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/net.h"
#include "child_process.h"
#include "protocol/framed_conn.h"
#include "protocol/records.h"
#include "tlsutil/tlsutil.h"

namespace tavmir::relaytest {

using namespace std::chrono_literals;
using tavmir::testing::MakeTempDir;

class RelayProcess {
 public:
  RelayProcess() = default;
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;
  ~RelayProcess() {
    Stop();
    if (!ownDir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(ownDir_, ec);
    }
  }

  // Start runs the relay with extra arguments; dataDir empty = a new
  // temporary directory (removed when this object goes). Returns false when
  // it did not come up.
  bool Start(std::vector<std::string> extra = {}, std::string dataDir = "") {
    if (dataDir.empty()) {
      if (ownDir_.empty()) ownDir_ = MakeTempDir("relay");
      dataDir = ownDir_;
    }
    dataDir_ = dataDir;
    std::vector<std::string> args = {TAVMIR_RELAY_BIN, "-listen", "127.0.0.1:0", "-reflect", "127.0.0.1:0",
                                     "-data", dataDir_};
    args.insert(args.end(), extra.begin(), extra.end());
    addr_ = reflect_ = pin_ = "";
    if (!proc_.Start(std::move(args))) return false;
    // The pin is logged before the listening line.
    addr_ = proc_.WaitMatch("relay listening on (\\S+),", 10s);
    reflect_ = proc_.WaitMatch("relay listening on \\S+, reflector on (\\S+)", 1s);
    pin_ = proc_.WaitMatch("certificate pin: ([0-9a-f]{64})", 1s);
    return !addr_.empty() && !reflect_.empty() && !pin_.empty();
  }

  // Stop ends the program (SIGTERM) and waits for it; the log stays
  // readable. Returns its exit status (-1 when it had none).
  int Stop() { return proc_.Stop(); }

  // WaitLog waits until a log line contains text.
  bool WaitLog(const std::string& text, std::chrono::milliseconds timeout) { return proc_.WaitLog(text, timeout); }
  // Log is the whole log so far (standard output and error), one line each.
  std::string Log() { return proc_.Log(); }

  const std::string& Addr() const { return addr_; }
  const std::string& Reflect() const { return reflect_; }
  const std::string& Pin() const { return pin_; }
  const std::string& DataDir() const { return dataDir_; }

  // RssKiB is the program's resident memory in KiB (VmRSS), -1 when it
  // cannot be read.
  long RssKiB() const {
    std::ifstream in("/proc/" + std::to_string(proc_.Pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

 private:
  tavmir::testing::ChildProcess proc_;
  std::string ownDir_;  // the temporary data directory this object made
  std::string addr_, reflect_, pin_, dataDir_;
};

// Dial opens a TLS connection to a relay whose certificate has the given
// pin (the handshake fails on any other certificate).
inline Result<std::unique_ptr<base::Stream>> Dial(const std::string& addr, const std::string& pin) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  auto s = tlsutil::Dial(addr, tlsutil::ClientConfig(pin, false), ctx);
  cancel();
  return s;
}

// Client is one scripted relay client.
class Client {
 public:
  // Client dials addr, accepting only the certificate with the given pin.
  Client(const std::string& addr, const std::string& pin) {
    auto s = Dial(addr, pin);
    EXPECT_TRUE(s) << "dial " << addr << ": " << (s ? "" : s.error().message());
    if (!s) return;
    stream_ = s->get();
    conn_ = std::make_unique<protocol::Conn>(std::move(*s));
  }
  explicit Client(const RelayProcess& relay) : Client(relay.Addr(), relay.Pin()) {}

  bool ok() const { return conn_ != nullptr; }

  void Send(protocol::MsgType t, ByteView payload) { ASSERT_TRUE(conn_->Write(t, payload)); }
  void Send(protocol::MsgType t, std::string_view payload) { Send(t, AsBytes(payload)); }
  template <typename R>
  void SendRecord(protocol::MsgType t, const R& rec) {
    Send(t, protocol::Encode(rec));
  }
  // SendRaw writes bytes as they are (for broken frames); not while another
  // thread sends.
  void SendRaw(ByteView b) { ASSERT_TRUE(stream_->Write(b)); }

  // Next reads one frame within the timeout.
  Result<protocol::Frame> Next(std::chrono::milliseconds timeout = 5000ms) {
    conn_->SetReadDeadline(std::chrono::steady_clock::now() + timeout);
    return conn_->Read();
  }
  // Expect reads the next frame and checks its type.
  protocol::Frame Expect(protocol::MsgType want, std::chrono::milliseconds timeout = 5000ms) {
    auto f = Next(timeout);
    EXPECT_TRUE(f) << "waiting for frame " << int(want) << ": " << (f ? "" : f.error().message());
    if (!f) return {};
    EXPECT_EQ(int(f->type), int(want)) << "payload: " << AsString(f->payload);
    return *f;
  }
  // Closed reports whether the relay ends the connection within timeout
  // (frames before the end are skipped).
  bool Closed(std::chrono::milliseconds timeout = 5000ms) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto f = Next(left);
      if (!f) return !f.error().Is(kTimeout);
    }
  }
  void Close() { conn_->Close(); }
  // Stream is the raw stream, for writing batches of frames at once.
  base::Stream& Stream() { return *stream_; }

 private:
  base::Stream* stream_ = nullptr;  // owned by conn_
  std::unique_ptr<protocol::Conn> conn_;
};

}  // namespace tavmir::relaytest
