// Test harness for the relay: runs the real tavmir-relay program on loopback
// and speaks to it as scripted hosts and viewers over TLS.
//
// RelayProcess starts the program with ephemeral ports and a temporary data
// directory, reads its log lines from standard output, and stops it with
// SIGTERM. TestTls is a small blocking OpenSSL client stream (thread-safe
// enough for one reader and one writer thread) that records the certificate
// fingerprint it saw. Client wraps it as a protocol::Conn with helpers.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/net.h"
#include "protocol/framed_conn.h"
#include "protocol/records.h"

extern char** environ;

namespace tavmir::relaytest {

using namespace std::chrono_literals;

inline std::string TempDir(const std::string& tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / ("tavmir-" + tag + "-XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  char* d = ::mkdtemp(buf.data());
  return d ? std::string(d) : std::string();
}

class RelayProcess {
 public:
  RelayProcess() { ::signal(SIGPIPE, SIG_IGN); }
  ~RelayProcess() { Stop(); }

  // Start runs the relay with extra arguments; dataDir empty = a new
  // temporary directory. Returns false when it did not come up.
  bool Start(std::vector<std::string> extra = {}, std::string dataDir = "") {
    dataDir_ = dataDir.empty() ? TempDir("relay") : dataDir;
    std::vector<std::string> args = {TAVMIR_RELAY_BIN, "-listen", "127.0.0.1:0", "-reflect", "127.0.0.1:0",
                                     "-data", dataDir_};
    args.insert(args.end(), extra.begin(), extra.end());
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, TAVMIR_RELAY_BIN, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      pid_ = -1;
      return false;
    }
    reader_ = std::thread([this, fd = fds[0]] { readLines(fd); });
    std::smatch m;
    if (!WaitLog(std::regex("relay listening on (\\S+), reflector on (\\S+)"), m, 10s)) return false;
    addr_ = m[1];
    reflect_ = m[2];
    if (!WaitLog(std::regex("certificate pin: ([0-9a-f]{64})"), m, 1s)) return false;
    pin_ = m[1];
    return true;
  }

  // Stop ends the program (SIGTERM) and waits for it; the log stays
  // readable.
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
  }

  // WaitLog waits until a log line matches re (searching from the start).
  bool WaitLog(const std::regex& re, std::smatch& m, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      for (auto& l : lines_) {
        if (std::regex_search(l, m, re)) {
          // m refers into lines_, which only grows; copy out the match.
          matchCopy_ = l;
          std::regex_search(matchCopy_, m, re);
          return true;
        }
      }
      return false;
    });
  }
  bool WaitLog(const std::string& substring, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      for (auto& l : lines_) {
        if (l.find(substring) != std::string::npos) return true;
      }
      return false;
    });
  }

  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::string Log() {
    std::string all;
    for (auto& l : Lines()) all += l + "\n";
    return all;
  }

  const std::string& Addr() const { return addr_; }
  const std::string& Reflect() const { return reflect_; }
  const std::string& Pin() const { return pin_; }
  const std::string& DataDir() const { return dataDir_; }

 private:
  void readLines(int fd) {
    std::string partial;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      partial.append(buf, static_cast<size_t>(n));
      size_t pos;
      while ((pos = partial.find('\n')) != std::string::npos) {
        {
          std::lock_guard lk(mu_);
          lines_.push_back(partial.substr(0, pos));
        }
        cv_.notify_all();
        partial.erase(0, pos + 1);
      }
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string matchCopy_;
  std::string addr_, reflect_, pin_, dataDir_;
};

// TestTls is a TLS 1.3 client stream over a non-blocking socket. SSL calls
// are serialised by a mutex so that one thread may read while another
// writes.
class TestTls : public base::Stream {
 public:
  static std::unique_ptr<TestTls> Dial(const std::string& addr, std::string* err = nullptr) {
    auto t = std::unique_ptr<TestTls>(new TestTls());
    auto tcp = base::DialTCP(addr, base::Background());
    if (!tcp) {
      if (err) *err = tcp.error().message();
      return nullptr;
    }
    t->tcp_ = std::move(*tcp);
    t->fd_ = static_cast<int>(t->tcp_->NativeHandle());
    ::fcntl(t->fd_, F_SETFL, ::fcntl(t->fd_, F_GETFL) | O_NONBLOCK);
    t->ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(t->ctx_, TLS1_3_VERSION);
    SSL_CTX_set_verify(t->ctx_, SSL_VERIFY_NONE, nullptr);
    t->ssl_ = SSL_new(t->ctx_);
    SSL_set_fd(t->ssl_, t->fd_);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      int r = SSL_connect(t->ssl_);
      if (r == 1) break;
      int e = SSL_get_error(t->ssl_, r);
      if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) ||
          !t->waitIO(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
        if (err) *err = "tls handshake failed";
        return nullptr;
      }
    }
    X509* cert = SSL_get1_peer_certificate(t->ssl_);
    if (cert != nullptr) {
      unsigned char* der = nullptr;
      int n = i2d_X509(cert, &der);
      uint8_t sum[SHA256_DIGEST_LENGTH];
      SHA256(der, static_cast<size_t>(n), sum);
      t->fingerprint_ = base::HexEncode(ByteView(sum, sizeof sum));
      OPENSSL_free(der);
      X509_free(cert);
    }
    return t;
  }

  ~TestTls() override {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  Result<size_t> Read(uint8_t* buf, size_t n) override {
    for (;;) {
      int r, e;
      {
        std::lock_guard lk(mu_);
        if (closed_) return MakeError(std::string(kClosed));
        r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
        e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      }
      if (r > 0) return static_cast<size_t>(r);
      if (e == SSL_ERROR_ZERO_RETURN) return MakeError(std::string(kEOF));
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        auto dl = deadline_.value_or(std::chrono::steady_clock::now() + 3600s);
        if (!waitIO(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, dl)) {
          if (closed_) return MakeError(std::string(kClosed));
          return MakeError(std::string(kTimeout));
        }
        continue;
      }
      ERR_clear_error();
      return MakeError(std::string(kEOF));  // reset or unexpected end: both mean "gone" here
    }
  }

  Status Write(ByteView b) override {
    size_t off = 0;
    while (off < b.size()) {
      int r, e;
      {
        std::lock_guard lk(mu_);
        if (closed_) return MakeError(std::string(kClosed));
        r = SSL_write(ssl_, b.data() + off, static_cast<int>(std::min<size_t>(b.size() - off, 1 << 20)));
        e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      }
      if (r > 0) {
        off += static_cast<size_t>(r);
        continue;
      }
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (!waitIO(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, std::chrono::steady_clock::now() + 60s)) {
          return MakeError("write timeout");
        }
        continue;
      }
      ERR_clear_error();
      return MakeError("write failed");
    }
    return OK();
  }

  void Close() override {
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }
  void SetReadDeadline(base::Deadline t) override { deadline_ = t; }
  std::string RemoteAddr() const override { return tcp_ ? tcp_->RemoteAddr() : ""; }
  std::string LocalAddr() const { return tcp_ ? tcp_->LocalAddr() : ""; }
  const std::string& Fingerprint() const { return fingerprint_; }

 private:
  TestTls() = default;
  bool waitIO(short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      if (closed_) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
      if (r > 0) return true;
    }
  }

  std::unique_ptr<base::TcpStream> tcp_;
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::mutex mu_;  // serialises SSL calls
  std::atomic<bool> closed_{false};
  base::Deadline deadline_;
  std::string fingerprint_;
};

// Client is one scripted relay client.
class Client {
 public:
  explicit Client(const std::string& addr) {
    ::signal(SIGPIPE, SIG_IGN);
    std::string err;
    auto s = TestTls::Dial(addr, &err);
    EXPECT_TRUE(s) << err;
    if (!s) return;
    tls_ = s.get();
    conn_ = std::make_unique<protocol::Conn>(std::move(s));
  }
  bool ok() const { return conn_ != nullptr; }
  const std::string& Fingerprint() const { return tls_->Fingerprint(); }
  std::string LocalAddr() const { return tls_->LocalAddr(); }

  void Send(protocol::MsgType t, ByteView payload) { ASSERT_TRUE(conn_->Write(t, payload)); }
  void Send(protocol::MsgType t, std::string_view payload) { Send(t, AsBytes(payload)); }
  template <typename R>
  void SendRecord(protocol::MsgType t, const R& rec) {
    Send(t, protocol::Encode(rec));
  }
  // SendRaw writes bytes as they are (for broken frames).
  void SendRaw(ByteView b) { ASSERT_TRUE(tls_->Write(b)); }

  // Next reads one frame within the timeout.
  Result<protocol::Frame> Next(std::chrono::milliseconds timeout = 5000ms) {
    conn_->SetReadDeadline(std::chrono::steady_clock::now() + timeout);
    return conn_->Read();
  }
  // NextOf reads frames, skipping MsgPing/MsgPong, until one arrives.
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

 private:
  TestTls* tls_ = nullptr;
  std::unique_ptr<protocol::Conn> conn_;
};

}  // namespace tavmir::relaytest
