// LeanTlsStream over real loopback TCP: the relay's own certificate on the
// server side, tlsutil::Dial (or a bare OpenSSL client where the test must
// cut a record in half) on the client side.
#include "relay/tls_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <asio/ssl/error.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "base/context.h"
#include "relay/cert.h"
#include "tlsutil/tlsutil.h"

namespace tavmir::relay {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Pattern fills b with bytes that depend on their position.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 131 + (i >> 11) + seed);
  return b;
}

template <typename T>
T waitFor(std::future<T>& f) {
  if (f.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    std::abort();
  }
  return f.get();
}

class TlsStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tls_stream_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    auto cert = EnsureCertificate("", "", dir_.string());
    ASSERT_TRUE(cert) << cert.error().message();
    pin_ = cert->pin;
    ctx_ = SSL_CTX_new(TLS_server_method());
    ASSERT_NE(ctx_, nullptr);
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set_num_tickets(ctx_, 0);
    SSL_CTX_set_mode(ctx_, SSL_MODE_RELEASE_BUFFERS);
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, cert->certFile.c_str()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, cert->keyFile.c_str(), SSL_FILETYPE_PEM), 1);
    acceptor_ = std::make_unique<tcp::acceptor>(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = acceptor_->local_endpoint().port();
    // Two I/O threads, as in the relay: the strand keeps each stream's
    // calls in order.
    for (int i = 0; i < 2; i++) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    if (stream_) onStrand([this] { stream_.reset(); });
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    acceptor_.reset();
    if (ctx_) SSL_CTX_free(ctx_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // acceptStream accepts one connection and runs the server handshake;
  // returns its result.
  asio::error_code acceptAndHandshake() {
    tcp::socket sock = acceptor_->accept(strand_);
    stream_ = std::make_unique<LeanTlsStream>(std::move(sock), ctx_);
    std::promise<asio::error_code> done;
    auto f = done.get_future();
    onStrand([&] { stream_->AsyncHandshake([&done](const asio::error_code& ec) { done.set_value(ec); }); });
    return waitFor(f);
  }

  // dialClient runs tlsutil::Dial beside the server's accept.
  std::unique_ptr<base::Stream> dialClient() {
    auto cfg = tlsutil::ClientConfig(pin_, false);
    auto dial = std::async(std::launch::async, [&] { return tlsutil::Dial(addr(), cfg, base::Background()); });
    EXPECT_FALSE(acceptAndHandshake());
    auto c = waitFor(dial);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  // onStrand runs fn on the stream's strand and waits for it.
  template <typename F>
  void onStrand(F fn) {
    std::promise<void> p;
    auto f = p.get_future();
    asio::post(strand_, [&] {
      fn();
      p.set_value();
    });
    waitFor(f);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::strand<asio::io_context::executor_type> strand_{io_.get_executor()};
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::vector<std::thread> threads_;
  std::filesystem::path dir_;
  std::string pin_;
  SSL_CTX* ctx_ = nullptr;
  uint16_t port_ = 0;
  std::unique_ptr<LeanTlsStream> stream_;
};

// Echo reads `chunk`-sized pieces and writes each back while already
// reading the next one: one read and one write outstanding together.
struct Echo {
  LeanTlsStream& s;
  size_t total, chunk;
  size_t readBytes = 0, written = 0;
  std::deque<Bytes> pending;
  Bytes current;
  bool writing = false;
  std::promise<asio::error_code> done;

  void readNext() {
    if (readBytes == total) return;
    auto buf = std::make_shared<Bytes>(std::min(chunk, total - readBytes));
    s.AsyncRead(buf->data(), buf->size(), [this, buf](const asio::error_code& ec, size_t n) {
      if (ec) return done.set_value(ec);
      EXPECT_EQ(n, buf->size());
      readBytes += n;
      pending.push_back(std::move(*buf));
      writeNext();
      readNext();
    });
  }
  void writeNext() {
    if (writing || pending.empty()) return;
    writing = true;
    current = std::move(pending.front());
    pending.pop_front();
    s.AsyncWrite(current.data(), current.size(), [this](const asio::error_code& ec, size_t n) {
      writing = false;
      if (ec) return done.set_value(ec);
      written += n;
      if (written == total) return done.set_value({});
      writeNext();
    });
  }
};

TEST_F(TlsStreamTest, EchoesBothDirectionsAtOnceThenClosesGracefully) {
  struct Case {
    size_t total, serverChunk, clientWrite;
  };
  const Case cases[] = {
      {1, 1, 1},
      {1000, 7, 100},
      {6u << 20, 65536 + 3, 300000},  // larger than the socket buffers both ways
      {5u << 20, 5u << 20, 1u << 20}, // one read of 5 MiB, answered by one write
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    auto client = dialClient();
    ASSERT_TRUE(client);
    Echo echo{*stream_, c.total, c.serverChunk};
    auto echoed = echo.done.get_future();
    onStrand([&] { echo.readNext(); });

    const Bytes sent = pattern(c.total, static_cast<uint8_t>(c.total));
    std::thread writer([&] {
      for (size_t off = 0; off < sent.size(); off += c.clientWrite) {
        size_t n = std::min(c.clientWrite, sent.size() - off);
        ASSERT_TRUE(client->Write(ByteView(sent.data() + off, n)));
      }
    });
    Bytes got(c.total);
    auto rs = base::ReadFull(*client, got.data(), got.size());
    writer.join();
    ASSERT_TRUE(rs) << rs.error().message();
    EXPECT_FALSE(waitFor(echoed));
    EXPECT_TRUE(got == sent);

    // Graceful close: the client reads EOF; the server's shutdown ends
    // when the client closes in turn.
    std::promise<asio::error_code> shut;
    auto shutF = shut.get_future();
    onStrand([&] { stream_->AsyncShutdown([&](const asio::error_code& ec) { shut.set_value(ec); }); });
    uint8_t b[16];
    auto r = client->Read(b, sizeof b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "EOF");
    client->Close();
    waitFor(shutF);
    onStrand([&] { stream_.reset(); });
  }
}

TEST_F(TlsStreamTest, CancelledReadThenShutdown) {
  auto client = dialClient();
  ASSERT_TRUE(client);
  std::promise<asio::error_code> read;
  auto readF = read.get_future();
  uint8_t buf[10];
  onStrand([&] {
    stream_->AsyncRead(buf, sizeof buf, [&](const asio::error_code& ec, size_t) { read.set_value(ec); });
  });
  std::this_thread::sleep_for(50ms);  // let the read wait on the socket
  onStrand([&] { stream_->CancelRead(); });
  EXPECT_EQ(waitFor(readF), asio::error::operation_aborted);

  // The stream still works after the cancel: a write reaches the client,
  // then close_notify ends its reading.
  const Bytes msg = pattern(3000, 1);
  std::promise<asio::error_code> wrote, shut;
  auto wroteF = wrote.get_future(), shutF = shut.get_future();
  onStrand([&] {
    stream_->AsyncWrite(msg.data(), msg.size(), [&](const asio::error_code& ec, size_t) { wrote.set_value(ec); });
    stream_->AsyncShutdown([&](const asio::error_code& ec) { shut.set_value(ec); });
  });
  EXPECT_FALSE(waitFor(wroteF));
  Bytes got(msg.size());
  ASSERT_TRUE(base::ReadFull(*client, got.data(), got.size()));
  EXPECT_TRUE(got == msg);
  uint8_t b[4];
  auto r = client->Read(b, sizeof b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "EOF");
  client->Close();
  waitFor(shutF);
}

TEST_F(TlsStreamTest, CloseEndsPendingOperations) {
  auto client = dialClient();
  ASSERT_TRUE(client);
  std::promise<asio::error_code> read;
  auto readF = read.get_future();
  uint8_t buf[10];
  onStrand([&] {
    stream_->AsyncRead(buf, sizeof buf, [&](const asio::error_code& ec, size_t) { read.set_value(ec); });
  });
  std::this_thread::sleep_for(20ms);
  onStrand([&] { stream_->Close(); });
  EXPECT_EQ(waitFor(readF), asio::error::operation_aborted);
  uint8_t b[4];
  EXPECT_FALSE(client->Read(b, sizeof b));
}

// A bare OpenSSL client on a plain socket, so a test can put exactly the
// bytes it wants on the wire.
struct RawClient {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~RawClient() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }
  bool connectAndHandshake(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    return SSL_connect(ssl) == 1;
  }
};

TEST_F(TlsStreamTest, EndOfConnectionReportedToPendingRead) {
  enum class End { CloseNotify, CutMidRecord, CloseAtBoundary };
  struct Case {
    const char* name;
    End end;
    asio::error_code want;
  };
  const Case cases[] = {
      {"close_notify", End::CloseNotify, asio::error::eof},
      {"cut mid-record", End::CutMidRecord, asio::ssl::error::stream_truncated},
      {"closed without close_notify", End::CloseAtBoundary, asio::ssl::error::stream_truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client;
    auto hs = std::async(std::launch::async, [&] { return client.connectAndHandshake(port_); });
    ASSERT_FALSE(acceptAndHandshake());
    ASSERT_TRUE(waitFor(hs));

    std::promise<asio::error_code> read;
    auto readF = read.get_future();
    Bytes buf(100);
    onStrand([&] {
      stream_->AsyncRead(buf.data(), buf.size(), [&](const asio::error_code& ec, size_t) { read.set_value(ec); });
    });
    switch (c.end) {
      case End::CloseNotify:
        SSL_shutdown(client.ssl);
        break;
      case End::CutMidRecord: {
        // Encrypt 100 bytes into memory, send half the record, vanish.
        BIO* mem = BIO_new(BIO_s_mem());
        SSL_set0_wbio(client.ssl, mem);
        Bytes msg = pattern(100, 9);
        ASSERT_EQ(SSL_write(client.ssl, msg.data(), static_cast<int>(msg.size())), 100);
        uint8_t rec[512];
        int n = BIO_read(mem, rec, sizeof rec);
        ASSERT_GT(n, 100);
        ASSERT_EQ(::send(client.fd, rec, n / 2, 0), n / 2);
        ::close(client.fd);
        client.fd = -1;
        break;
      }
      case End::CloseAtBoundary:
        ::close(client.fd);
        client.fd = -1;
        break;
    }
    EXPECT_EQ(waitFor(readF), c.want);
    onStrand([&] { stream_.reset(); });
  }
}

// A key update requested by the client makes the server's SSL_read queue a
// key update of its own; the echo written afterwards uses the new keys, so
// the client can only read it if both leave in the order they were made.
TEST_F(TlsStreamTest, KeyUpdateAnsweredBeforeLaterData) {
  RawClient client;
  auto hs = std::async(std::launch::async, [&] { return client.connectAndHandshake(port_); });
  ASSERT_FALSE(acceptAndHandshake());
  ASSERT_TRUE(waitFor(hs));

  const Bytes msg = pattern(5000, 3);
  Echo echo{*stream_, msg.size(), 1000};
  auto echoed = echo.done.get_future();
  onStrand([&] { echo.readNext(); });
  for (int round = 0; round < 3; round++) {
    ASSERT_EQ(SSL_key_update(client.ssl, SSL_KEY_UPDATE_REQUESTED), 1);
    const size_t part = msg.size() / 3 + (round == 2 ? msg.size() % 3 : 0);
    const uint8_t* p = msg.data() + round * (msg.size() / 3);
    ASSERT_EQ(SSL_write(client.ssl, p, static_cast<int>(part)), static_cast<int>(part));
  }
  Bytes got(msg.size());
  for (size_t off = 0; off < got.size();) {
    int n = SSL_read(client.ssl, got.data() + off, static_cast<int>(got.size() - off));
    ASSERT_GT(n, 0) << "SSL error " << SSL_get_error(client.ssl, n);
    off += static_cast<size_t>(n);
  }
  EXPECT_TRUE(got == msg);
  EXPECT_FALSE(waitFor(echoed));
  onStrand([&] { stream_.reset(); });
}

TEST_F(TlsStreamTest, HandshakeFailsOnGarbage) {
  auto garbage = std::async(std::launch::async, [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      const char junk[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
      (void)::send(fd, junk, sizeof junk - 1, 0);
      char b[64];
      while (::recv(fd, b, sizeof b, 0) > 0) {
      }
    }
    ::close(fd);
  });
  asio::error_code ec = acceptAndHandshake();
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, asio::error::operation_aborted);
  onStrand([&] { stream_.reset(); });  // closes the socket: the client's recv ends
  waitFor(garbage);
}

}  // namespace
}  // namespace tavmir::relay
