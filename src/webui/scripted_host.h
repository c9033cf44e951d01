// Test helper: a relay and a host in one, scripted, on a loopback socket.
//
// scriptedHost accepts viewer connections (every connect attempt of the app
// server is one), answers Hello and Connect like a relay (or refuses with
// the relay's error), runs the host's half of the key exchange, and then
// plays a host: it lists its monitors, answers stream starts and stops,
// records input, chat and privacy messages, and hands everything else to
// the test's handler. The test pushes frames and access units into the
// running stream. dialer() gives the app server a Dialer that reaches it.
//
// Threads: one thread per accepted connection reads and answers; the test
// thread may send at the same time (one lock keeps sealing and writing
// together). All recorded state is read through locked accessors.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "codec/tile_codec.h"
#include "protocol/framed_conn.h"
#include "protocol/records.h"
#include "secure/secure.h"
#include "webui/server.h"

namespace tavmir::webui::testing {

using namespace std::chrono_literals;

class scriptedHost {
 public:
  // One application message from the viewer.
  struct msg {
    protocol::AppType type;
    Bytes body;
  };
  // A live viewer connection, for handlers that answer by hand.
  struct conn {
    std::unique_ptr<protocol::Conn> c;
    std::unique_ptr<secure::Session> sec;
    std::mutex sendMu;  // sealing and writing are one step
    void send(protocol::AppType t, ByteView body) {
      std::lock_guard lock(sendMu);
      (void)c->Write(protocol::MsgData, sec->Seal(t, body));
    }
  };
  // handler sees every message first; true means it was answered.
  using handler = std::function<bool(conn& c, const msg& m)>;

  struct Options {
    std::string deviceName = "box";
    std::vector<protocol::MonitorInfo> monitors = {{0, "Display 1", 800, 600, true}, {1, "Display 2", 1024, 768, false}};
    // refuse, when set, is the relay's answer to a connect: an error code
    // and message instead of the acknowledgement.
    std::function<std::optional<protocol::ErrorMsg>(const protocol::ConnectReq&)> refuse;
    std::chrono::milliseconds monitorsDelay{0};  // before answering the monitor list
    bool answerMonitors = true;
    std::string streamCodec;  // sent as AppStreamInfo on each stream start when not empty
    bool endOnStop = true;    // answer AppStreamStop with AppStreamEnd
    handler onMessage;
  };

  scriptedHost() : scriptedHost(Options{}) {}
  explicit scriptedHost(Options o) : opts_(std::move(o)) {
    auto l = base::ListenTCP("127.0.0.1:0");
    listener_ = std::move(*l);
    id_ = *secure::NewIdentityKey();
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~scriptedHost() { stop(); }

  void stop() {
    if (stopped_.exchange(true)) return;
    listener_->Close();
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) c->c->Close();
    }
    for (auto& t : readers_) t.join();
    // The sockets close as a departed host's do. One that is only shut
    // down keeps taking data under wine, so the viewer's writes would not
    // fail there.
    std::lock_guard lock(mu_);
    conns_.clear();
  }

  // dialer reaches this host; the host's key is pinned.
  Dialer dialer() {
    std::string addr = listener_->Addr();
    std::string pin = secure::IdentityFingerprint(id_.publicKey);
    return [addr, pin, this](const base::Context& ctx, const viewer::Options& o)
               -> Result<std::unique_ptr<viewer::Session>> {
      {
        std::lock_guard lock(mu_);
        dialed_.push_back(o);
      }
      auto s = base::DialTCP(addr, ctx);
      if (!s) return tl::unexpected(s.error());
      viewer::Options opts = o;
      opts.PeerPin = pin;
      return viewer::ConnectOver(std::move(*s), opts);
    };
  }

  // --- what happened ---
  std::vector<viewer::Options> dialed() {
    std::lock_guard lock(mu_);
    return dialed_;
  }
  std::vector<protocol::ConnectReq> connects() {
    std::lock_guard lock(mu_);
    return connects_;
  }
  int sessions() {
    std::lock_guard lock(mu_);
    return keyed_;
  }
  std::vector<msg> received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  std::vector<protocol::StreamStart> streamStarts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  // waitFor waits until n messages of type t have arrived.
  bool waitFor(protocol::AppType t, size_t n = 1, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return count(t) >= n; });
  }
  // waitStarts waits until n stream starts have been answered.
  bool waitStarts(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return starts_.size() >= n; });
  }
  size_t countOf(protocol::AppType t) {
    std::lock_guard lock(mu_);
    return count(t);
  }
  bool streaming() {
    std::lock_guard lock(mu_);
    return streaming_;
  }
  bool waitStreaming(bool on, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return streaming_ == on; });
  }

  // --- pushing into the stream ---
  // sendFrame encodes f with the stream's tile encoder and sends it.
  void sendFrame(const desktop::Frame& f) {
    Result<Bytes> pkt;
    {
      std::lock_guard lock(encMu_);
      pkt = enc_.Encode(f);
    }
    ASSERT_TRUE(pkt);
    send(protocol::AppFrame, *pkt);
  }
  void send(protocol::AppType t, ByteView body) {
    conn* c;
    {
      std::lock_guard lock(mu_);
      if (conns_.empty()) return;
      c = conns_.back().get();
    }
    c->send(t, body);
  }
  // closeViewer ends the last connection as the relay would on a host's
  // departure.
  void closeViewer() {
    std::lock_guard lock(mu_);
    if (!conns_.empty()) (void)conns_.back()->c->Write(protocol::MsgClose, {});
  }

  const secure::Identity& identity() const { return id_; }

 private:
  size_t count(protocol::AppType t) {
    size_t n = 0;
    for (auto& m : received_)
      if (m.type == t) n++;
    return n;
  }

  void acceptLoop() {
    for (;;) {
      auto s = listener_->Accept();
      if (!s) return;
      auto c = std::make_unique<conn>();
      c->c = std::make_unique<protocol::Conn>(std::move(*s));
      conn* raw = c.get();
      {
        std::lock_guard lock(mu_);
        conns_.push_back(std::move(c));
      }
      readers_.emplace_back([this, raw] { serve(*raw); });
    }
  }

  void serve(conn& c) {
    using namespace protocol;
    auto hello = c.c->Read();
    auto connect = c.c->Read();
    if (!hello || !connect) return;
    ConnectReq req;
    (void)Decode(connect->payload, req);
    {
      std::lock_guard lock(mu_);
      connects_.push_back(req);
    }
    if (opts_.refuse) {
      if (auto e = opts_.refuse(req)) {
        (void)c.c->Write(MsgError, Encode(*e));
        return;
      }
    }
    (void)c.c->Write(MsgConnectAck,
                     Encode(ConnectAck{.sessionId = "s" + std::to_string(++ids_), .deviceName = opts_.deviceName}));
    auto offer = c.c->Read();
    if (!offer || offer->payload.size() != 33 || offer->payload[0] != AppKeyOffer) return;
    Bytes viewerEph(offer->payload.begin() + 1, offer->payload.end());
    auto eph = secure::GenerateEphemeral();
    auto sig = secure::SignHandshake(id_.privateKey, eph->publicKey, viewerEph);
    (void)c.c->Write(MsgData, EncodeApp(AppKeyAuth, Encode(KeyAuth{eph->publicKey, id_.publicKey, *sig})));
    auto sec = secure::Derive(eph->privateKey, viewerEph, false);
    if (!sec) return;
    c.sec = std::make_unique<secure::Session>(std::move(*sec));
    {
      std::lock_guard lock(mu_);
      keyed_++;
    }
    for (;;) {
      auto f = c.c->Read();
      if (!f) return;
      if (f->type == MsgClose) return;
      if (f->type != MsgData) continue;
      auto m = c.sec->Open(f->payload);
      if (!m) return;
      msg got{m->type, Bytes(m->body.begin(), m->body.end())};
      {
        std::lock_guard lock(mu_);
        received_.push_back(got);
      }
      cv_.notify_all();
      if (opts_.onMessage && opts_.onMessage(c, got)) continue;
      answer(c, got);
    }
  }

  void answer(conn& c, const msg& m) {
    using namespace protocol;
    switch (m.type) {
      case AppMonitorsReq:
        if (!opts_.answerMonitors) return;
        std::this_thread::sleep_for(opts_.monitorsDelay);
        c.send(AppMonitors, EncodeMonitors(opts_.monitors));
        return;
      case AppStreamStart: {
        StreamStart ss;
        (void)Decode(m.body, ss);
        {
          std::lock_guard lock(encMu_);
          enc_.Reset();
        }
        {
          std::lock_guard lock(mu_);
          starts_.push_back(ss);
          streaming_ = true;
        }
        cv_.notify_all();
        if (!opts_.streamCodec.empty()) c.send(AppStreamInfo, Encode(StreamInfo{opts_.streamCodec}));
        return;
      }
      case AppStreamStop: {
        bool was;
        {
          std::lock_guard lock(mu_);
          was = streaming_;
          streaming_ = false;
        }
        cv_.notify_all();
        if (was && opts_.endOnStop) c.send(AppStreamEnd, {});
        return;
      }
      default:
        return;
    }
  }

  Options opts_;
  secure::Identity id_;
  std::unique_ptr<base::TcpListener> listener_;
  std::thread acceptor_;
  std::vector<std::thread> readers_;  // touched by the acceptor, then by stop() after it ended
  std::atomic<bool> stopped_{false};
  std::mutex encMu_;  // guards enc_
  codec::tileEncoder enc_;  // the stream's encoder
  std::atomic<int> ids_{0};

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::list<std::unique_ptr<conn>> conns_;
  std::vector<viewer::Options> dialed_;
  std::vector<protocol::ConnectReq> connects_;
  int keyed_ = 0;
  std::vector<msg> received_;
  std::vector<protocol::StreamStart> starts_;
  bool streaming_ = false;
};

}  // namespace tavmir::webui::testing
