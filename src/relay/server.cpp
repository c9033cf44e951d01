// Asynchronous TLS shell around the Switchboard: one strand per connection,
// a pool of I/O threads, the UDP reflector and a one-second timer.
#include "relay/server.h"

#include <openssl/ssl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/net.h"
#include "relay/cert.h"
#include "relay/out_queue.h"
#include "relay/switchboard.h"
#include "relay/tls_stream.h"

namespace tavmir::relay {

namespace {

using asio::ip::tcp;
using asio::ip::udp;

// Frames whose body is at most this size are copied into one contiguous
// write buffer with their header (and with their neighbours): fewer TLS
// records and system calls. Larger bodies are written from the shared
// payload directly.
constexpr size_t kCoalesceBody = 16 * 1024;
constexpr size_t kCoalesceMax = 64 * 1024;
// A graceful close (flush, close_notify) that takes longer is cut short.
constexpr auto kCloseGrace = std::chrono::seconds(5);

std::string endpointString(const asio::ip::address& a, uint16_t port) {
  asio::ip::address addr = a;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return base::JoinHostPort(addr.to_string(), port);
}

std::string ipString(const asio::ip::address& a) {
  asio::ip::address addr = a;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return addr.to_string();
}

Result<asio::ip::address> toAddress(const base::NetAddr& na) {
  if (na.v6) {
    asio::ip::address_v6::bytes_type b;
    std::copy(na.ip.begin(), na.ip.end(), b.begin());
    return asio::ip::address(asio::ip::address_v6(b));
  }
  asio::ip::address_v4::bytes_type b{na.ip[0], na.ip[1], na.ip[2], na.ip[3]};
  return asio::ip::address(asio::ip::address_v4(b));
}

}  // namespace

struct Server::Impl {
  explicit Impl(Options o) : opts(std::move(o)), log(opts.logger ? *opts.logger : base::DiscardLogger()) {}

  Options opts;
  base::Logger& log;
  std::string pin;
  // Order matters for destruction: the TLS context outlives the I/O
  // context, which outlives every socket.
  std::unique_ptr<asio::ssl::context> tls;
  std::unique_ptr<asio::io_context> io;
  // The acceptor, the reflector and the timers share this strand.
  std::unique_ptr<asio::strand<asio::io_context::executor_type>> ctl;
  std::unique_ptr<Switchboard> sb;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<udp::socket> reflector;
  std::unique_ptr<asio::steady_timer> ticker;
  std::unique_ptr<asio::steady_timer> acceptRetry;
  std::vector<std::thread> threads;
  std::string addr, reflectAddr;
  std::string reflectIP;  // bound reflector IP when not unspecified
  uint16_t reflectPort = 0;
  bool started = false;
  // Connections accepted so far, and accepted + closed at the last release
  // of freed heap memory.
  std::atomic<size_t> accepted{0};
  uint64_t releasedAt = 0;

  // Reflector state: one receive at a time.
  std::array<uint8_t, 64> rbuf{};
  udp::endpoint rfrom;

  void accept();
  void reflect();
  void tick();
  void releaseFreedMemory();
};

namespace {

// TlsPeer is one client connection. Every asynchronous operation of its
// stream runs on its strand (the socket's executor). The outgoing queue is
// guarded by qmu_ because other connections' readers append to it.
class TlsPeer final : public Peer {
 public:
  TlsPeer(Switchboard& sb, tcp::socket sock, asio::ssl::context& ctx, std::string remoteAddr, std::string remoteIP,
          std::string localIP)
      : Peer(sb, std::move(remoteAddr), std::move(remoteIP), std::move(localIP)),
        drainTimeout_(std::chrono::seconds(sb.options().drainTimeoutSec)),
        tls_(std::move(sock), ctx.native_handle()) {}

  void Start() {
    auto self = shared();
    asio::post(tls_.get_executor(), [self] {
      self->tls_.AsyncHandshake([self](const asio::error_code& ec) {
        if (ec) {
          self->sb_.log().Printf("connection %s: tls handshake failed: %s", self->RemoteAddr().c_str(),
                                 ec.message().c_str());
          return self->terminate();
        }
        self->readHeader();
      });
    });
  }

  void Send(OutFrame f) override {
    bool start = false;
    {
      std::lock_guard lk(qmu_);
      if (closed_ || closing_) return;
      q_.Push(std::move(f), QueueLimit(), Clock::now());
      if (!writing_) start = writing_ = true;
    }
    if (start) {
      auto self = shared();
      asio::post(tls_.get_executor(), [self] { self->writeNext(); });
    }
  }

  void CloseAfterFlush() override {
    bool now = false;
    {
      std::lock_guard lk(qmu_);
      if (closed_ || closing_) return;
      closing_ = true;
      closingSince_ = Clock::now();
      now = !writing_;
    }
    if (now) {
      auto self = shared();
      asio::post(tls_.get_executor(), [self] { self->beginShutdown(); });
    }
  }

  void Abort() override {
    auto self = shared();
    asio::post(tls_.get_executor(), [self] { self->terminate(); });
  }

  bool AddWaiter(const std::shared_ptr<Peer>& waiter) override {
    std::lock_guard lk(qmu_);
    if (closed_) return false;
    return q_.AddWaiter(waiter, QueueLimit());
  }

  void Resume() override {
    auto self = shared();
    asio::post(tls_.get_executor(), [self] {
      if (self->paused_ && !self->done_ && !self->stopReading_) {
        self->paused_ = false;
        self->readHeader();
      }
    });
  }

  bool Stuck(Clock::time_point) const override {
    // The queue's own times use the real clock: the drain time-out is about
    // the network, not about the switchboard's notion of time.
    const auto now = Clock::now();
    std::lock_guard lk(qmu_);
    if (closed_) return false;
    if (closing_ && now - closingSince_ > kCloseGrace) return true;
    return q_.Stuck(now, drainTimeout_);
  }

  bool Full() const override {
    std::lock_guard lk(qmu_);
    return !closed_ && q_.Bytes() >= QueueLimit();
  }

  bool FullFor(Clock::time_point, Clock::duration d) const override {
    const auto now = Clock::now();  // the queue's clock, as in Stuck
    std::lock_guard lk(qmu_);
    return !closed_ && q_.FullFor(now, d);
  }

 private:
  std::shared_ptr<TlsPeer> shared() { return std::static_pointer_cast<TlsPeer>(shared_from_this()); }

  // ---- reading (strand) ----
  void readHeader() {
    if (done_ || stopReading_) return;
    readPending_ = true;
    auto self = shared();
    tls_.AsyncRead(hdr_, sizeof hdr_, [self](const asio::error_code& ec, size_t) {
      self->readPending_ = false;
      if (ec || self->stopReading_) return self->readFailed(ec);
      auto h = protocol::DecodeFrameHeader(self->hdr_);
      if (!h) {
        self->OnBadFrame(h.error().message());
        return self->terminate();
      }
      const protocol::MsgType type = h->first;
      const uint32_t len = h->second;
      if (len > self->IncomingLimit()) {
        self->OnBadFrame("frame too large before admission");
        return self->terminate();
      }
      if (len == 0) return self->dispatch(type, nullptr);
      auto buf = std::make_shared<Buffer>(len);
      self->readPending_ = true;
      self->tls_.AsyncRead(buf->data.get(), len, [self, type, buf](const asio::error_code& ec2, size_t) {
        self->readPending_ = false;
        if (ec2 || self->stopReading_) return self->readFailed(ec2);
        self->dispatch(type, buf);
      });
    });
  }

  void readFailed(const asio::error_code&) {
    if (stopReading_ && !done_) return doTlsShutdown();  // cancelled for a graceful close
    terminate();
  }

  void dispatch(protocol::MsgType type, Payload payload) {
    if (done_) return;
    switch (OnFrame(type, std::move(payload))) {
      case Action::Continue:
        readHeader();
        break;
      case Action::Pause:
        paused_ = true;
        break;
      case Action::Stop:
        break;
    }
  }

  // ---- writing (strand) ----
  void writeNext() {
    if (done_) return;
    wbuf_.clear();
    big_.reset();
    bigLen_ = 0;
    inflight_ = 0;
    {
      std::lock_guard lk(qmu_);
      while (!q_.Empty()) {
        OutFrame& f = q_.Front();
        if (f.len <= kCoalesceBody) {
          if (!wbuf_.empty() && wbuf_.size() + f.size() > kCoalesceMax) break;
          auto h = f.headView();
          auto b = f.bodyView();
          wbuf_.insert(wbuf_.end(), h.begin(), h.end());
          wbuf_.insert(wbuf_.end(), b.begin(), b.end());
          inflight_ += OutQueue::Cost(f);
          (void)q_.Pop();
          continue;
        }
        if (!wbuf_.empty()) break;  // send the small ones first
        inflight_ += OutQueue::Cost(f);
        OutFrame big = q_.Pop();
        auto h = big.headView();
        wbuf_.insert(wbuf_.end(), h.begin(), h.end());
        big_ = std::move(big.body);
        bigOff_ = big.off;
        bigLen_ = big.len;
        break;
      }
    }
    if (wbuf_.empty()) return afterWrite();
    auto self = shared();
    tls_.AsyncWrite(wbuf_.data(), wbuf_.size(), [self](const asio::error_code& ec, size_t) {
      if (ec) return self->terminate();
      if (!self->big_) return self->afterWrite();
      self->tls_.AsyncWrite(self->big_->data.get() + self->bigOff_, self->bigLen_,
                            [self](const asio::error_code& ec2, size_t) {
                              if (ec2) return self->terminate();
                              self->afterWrite();
                            });
    });
  }

  void afterWrite() {
    big_.reset();
    OutQueue::Waiters wake;
    bool more = false, shut = false;
    {
      std::lock_guard lk(qmu_);
      wake = q_.Release(inflight_, QueueLimit(), Clock::now());
      inflight_ = 0;
      more = !q_.Empty();
      if (!more) {
        writing_ = false;
        shut = closing_;
      }
    }
    for (auto& w : wake) {
      if (auto p = w.lock()) p->Resume();
    }
    if (more) return writeNext();
    // Idle: keep no large write buffer around.
    if (wbuf_.capacity() > 4096) std::vector<uint8_t>().swap(wbuf_);
    if (shut) beginShutdown();
  }

  // ---- closing (strand) ----
  void beginShutdown() {
    if (done_ || stopReading_) return;
    stopReading_ = true;
    if (readPending_) {
      // The close_notify exchange reads from the stream: end the pending
      // read first; its handler continues with the shutdown.
      tls_.CancelRead();
      return;
    }
    doTlsShutdown();
  }

  void doTlsShutdown() {
    if (done_) return;
    auto self = shared();
    tls_.AsyncShutdown([self](const asio::error_code&) { self->terminate(); });
  }

  void terminate() {
    if (done_) return;
    done_ = true;
    OutQueue::Waiters wake;
    {
      std::lock_guard lk(qmu_);
      closed_ = true;
      wake = q_.Clear();
    }
    asio::error_code ec;
    tls_.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
    tls_.Close();
    for (auto& w : wake) {
      if (auto p = w.lock()) p->Resume();
    }
    OnClosed();
  }

  const Clock::duration drainTimeout_;
  LeanTlsStream tls_;

  // Strand-only state.
  uint8_t hdr_[protocol::FrameHeaderSize]{};
  bool readPending_ = false, paused_ = false, stopReading_ = false, done_ = false;
  std::vector<uint8_t> wbuf_;
  Payload big_;
  size_t bigOff_ = 0, bigLen_ = 0, inflight_ = 0;

  // Queue state, guarded by qmu_.
  mutable std::mutex qmu_;
  OutQueue q_;
  bool writing_ = false, closing_ = false, closed_ = false;
  Clock::time_point closingSince_{};
};

}  // namespace

void Server::Impl::accept() {
  acceptor->async_accept(asio::make_strand(*io), [this](const asio::error_code& ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors or similar: back off briefly instead of spinning.
      log.Printf("accept: %s", ec.message().c_str());
      acceptRetry->expires_after(std::chrono::milliseconds(100));
      acceptRetry->async_wait([this](const asio::error_code& e) {
        if (!e) accept();
      });
      return;
    }
    asio::error_code e2;
    auto remote = sock.remote_endpoint(e2);
    auto local = sock.local_endpoint(e2);
    if (e2) {
      accept();
      return;
    }
    sock.set_option(tcp::no_delay(true), e2);
    sock.set_option(asio::socket_base::keep_alive(true), e2);
    auto peer = std::make_shared<TlsPeer>(*sb, std::move(sock), *tls, endpointString(remote.address(), remote.port()),
                                          ipString(remote.address()), ipString(local.address()));
    sb->Add(peer);
    accepted.fetch_add(1, std::memory_order_relaxed);
    peer->Start();
    accept();
  });
}

void Server::Impl::reflect() {
  reflector->async_receive_from(asio::buffer(rbuf), rfrom, [this](const asio::error_code& ec, size_t n) {
    if (ec == asio::error::operation_aborted || !reflector->is_open()) return;
    if (!ec && n == 2 && rbuf[0] == 0xF1 && rbuf[1] == 1) {
      // Answer: 0xF1, 2, then the observed source as "ip:port" text.
      std::string seen = endpointString(rfrom.address(), rfrom.port());
      std::vector<uint8_t> out{0xF1, 2};
      out.insert(out.end(), seen.begin(), seen.end());
      asio::error_code e2;
      reflector->send_to(asio::buffer(out), rfrom, 0, e2);
    }
    reflect();
  });
}

// Every handshake allocates and frees tens of KiB (record buffers, key
// exchange, certificate signing) between the small objects that stay for
// the connection's life. The allocator keeps those freed holes resident, so
// without this an idle host costs about four times its live memory. The
// same holds for the queues of connections that ended (up to the queue
// bound each) and for recycled payload buffers that a burst left unused.
// Once a second, when connections were accepted or closed since the last
// time or idle buffers were freed, the free pages inside the heap are
// handed back to the system. A small cost (well under a millisecond per
// call with 10,000 hosts) on the control strand.
void Server::Impl::releaseFreedMemory() {
  const size_t freedBuffers = Buffer::ReleaseIdleCache();
#if defined(__GLIBC__)
  const uint64_t events = accepted.load(std::memory_order_relaxed) + sb->ClosedCount();
  if (events == releasedAt && freedBuffers == 0) return;
  releasedAt = events;
  malloc_trim(0);
#else
  (void)freedBuffers;
#endif
}

void Server::Impl::tick() {
  ticker->expires_after(std::chrono::seconds(1));
  ticker->async_wait([this](const asio::error_code& ec) {
    if (ec) return;
    sb->Tick();
    releaseFreedMemory();
    tick();
  });
}

Server::Server(Options opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

Server::~Server() { Stop(); }

Status Server::Start() {
  Impl& m = *impl_;
  if (m.started) return MakeError("relay: already started");
  auto cert = EnsureCertificate(m.opts.certFile, m.opts.keyFile, m.opts.dataDir);
  if (!cert) return tl::unexpected(cert.error());
  m.pin = cert->pin;

  try {
    m.tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* ctx = m.tls->native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    // Clients reconnect with a full handshake; tickets would only cost
    // memory and bytes on every connection.
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    asio::error_code ec;
    m.tls->use_certificate_chain_file(cert->certFile, ec);
    if (!ec) m.tls->use_private_key_file(cert->keyFile, asio::ssl::context::pem, ec);
    if (ec) return MakeError("relay: certificate: " + ec.message());

    m.io = std::make_unique<asio::io_context>();
    m.ctl = std::make_unique<asio::strand<asio::io_context::executor_type>>(m.io->get_executor());
    m.sb = std::make_unique<Switchboard>(m.opts, m.log);

    auto listenAddr = base::Resolve(m.opts.listen, "tcp");
    if (!listenAddr) return WrapError("relay: listen " + m.opts.listen + ": ", listenAddr.error());
    auto la = toAddress(*listenAddr);
    tcp::endpoint lep(*la, listenAddr->port);
    m.acceptor = std::make_unique<tcp::acceptor>(*m.ctl);
    m.acceptor->open(lep.protocol(), ec);
    if (!ec) m.acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) m.acceptor->bind(lep, ec);
    if (!ec) m.acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return MakeError("relay: listen " + m.opts.listen + ": " + ec.message());
    auto bound = m.acceptor->local_endpoint();
    m.addr = endpointString(bound.address(), bound.port());

    auto reflAddr = base::Resolve(m.opts.reflect, "udp");
    if (!reflAddr) return WrapError("relay: reflector " + m.opts.reflect + ": ", reflAddr.error());
    auto ra = toAddress(*reflAddr);
    udp::endpoint rep(*ra, reflAddr->port);
    m.reflector = std::make_unique<udp::socket>(*m.ctl);
    m.reflector->open(rep.protocol(), ec);
    if (!ec) m.reflector->bind(rep, ec);
    if (ec) return MakeError("relay: reflector " + m.opts.reflect + ": " + ec.message());
    auto rbound = m.reflector->local_endpoint();
    m.reflectAddr = endpointString(rbound.address(), rbound.port());
    m.reflectPort = rbound.port();
    if (!rbound.address().is_unspecified()) m.reflectIP = ipString(rbound.address());

    // reflectAddr for hosts: the advertised address when configured, else
    // the reflector's own IP when it is bound to one, else the address the
    // host reached this relay on, with the reflector's port.
    m.sb->SetReflect([&m](const std::string& localIP) {
      if (!m.opts.reflectPublic.empty()) return m.opts.reflectPublic;
      return base::JoinHostPort(m.reflectIP.empty() ? localIP : m.reflectIP, m.reflectPort);
    });

    m.ticker = std::make_unique<asio::steady_timer>(*m.ctl);
    m.acceptRetry = std::make_unique<asio::steady_timer>(*m.ctl);
    m.accept();
    m.reflect();
    m.tick();

    int n = m.opts.threads > 0 ? m.opts.threads : static_cast<int>(std::thread::hardware_concurrency());
    if (n < 1) n = 1;
    for (int i = 0; i < n; i++) {
      m.threads.emplace_back([&m] {
        for (;;) {
          try {
            m.io->run();
            return;
          } catch (const std::exception& e) {
            m.log.Printf("relay: i/o thread: %s", e.what());
          }
        }
      });
    }
  } catch (const std::exception& e) {
    return MakeError(std::string("relay: ") + e.what());
  }
  m.started = true;
  return OK();
}

void Server::Stop() {
  Impl& m = *impl_;
  if (!m.started) return;
  m.started = false;
  asio::post(*m.ctl, [&m] {
    asio::error_code ec;
    m.acceptor->close(ec);
    m.reflector->close(ec);
    m.ticker->cancel();
    m.acceptRetry->cancel();
  });
  m.sb->AbortAll();
  // Give the aborts a moment to run, then stop the loop outright.
  for (int i = 0; i < 100 && m.sb->PeerCount() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  m.io->stop();
  for (auto& t : m.threads) t.join();
  m.threads.clear();
  m.sb->Clear();
  m.acceptor.reset();
  m.reflector.reset();
  m.ticker.reset();
  m.acceptRetry.reset();
  m.ctl.reset();
  m.io.reset();  // destroys pending handlers and the connections they hold
  m.sb.reset();
}

std::string Server::Addr() const { return impl_->addr; }
std::string Server::ReflectAddr() const { return impl_->reflectAddr; }
std::string Server::Pin() const { return impl_->pin; }
size_t Server::ConnectionCount() const { return impl_->sb ? impl_->sb->PeerCount() : 0; }
size_t Server::HostCount() const { return impl_->sb ? impl_->sb->HostCount() : 0; }

}  // namespace tavmir::relay
