/*
 * Exercises the TLS client over loopback against an OpenSSL server, with certificates signed in
 * memory during the test. makeCert turns a CertSpec into a key and certificate; a testServer
 * presents a chain of them, accepts one connection on its own thread and then behaves as its
 * serverMode says, while the test thread calls Dial and uses the stream. The server takes bare
 * pointers to the certificates, so they must exist before it is built. Several error texts are
 * compared literally, so rewording one in the client means changing it here too.
 */
#include "tlsutil/tlsutil.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#ifndef _WIN32
#include <pthread.h>

#include <csignal>
#endif

#include <atomic>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "tlsutil/internal.h"

namespace tavmir::tlsutil {
namespace {

using namespace std::chrono_literals;

// --- certificates made for each test ---

struct Cert {
  EVP_PKEY* key = nullptr;
  X509* x509 = nullptr;
  Cert() = default;
  // Both handles are owned and freed in the destructor; a copy would free them twice.
  Cert(const Cert&) = delete;
  Cert& operator=(const Cert&) = delete;
  ~Cert() {
    X509_free(x509);
    EVP_PKEY_free(key);
  }
  Bytes der() const {
    unsigned char* p = nullptr;
    // With p null, i2d_X509 allocates the buffer itself and returns its length. The bytes are
    // copied out because that buffer has to go back through OPENSSL_free.
    int n = i2d_X509(x509, &p);
    Bytes out(p, p + n);
    OPENSSL_free(p);
    return out;
  }
  std::string fingerprint() const { return Fingerprint(der()); }
};

// The defaults give a certificate valid from yesterday for 30 days that matches loopback both by
// IP address and by name. Tests override single fields with designated initialisers, which must
// follow the declaration order.
struct CertSpec {
  std::string cn = "tavmir relay";
  std::string san = "IP:127.0.0.1,DNS:localhost";
  // Both limits are in days relative to now: -30 and -1 describe a certificate that expired
  // yesterday.
  long notBeforeDays = -1;
  long notAfterDays = 30;
  bool ca = false;
  const Cert* issuer = nullptr;  // null: self-signed
};

// Fills the certificate field by field and signs it at the end, with the issuer's key or, without
// an issuer, its own. The issuer is only used during the call.
std::unique_ptr<Cert> makeCert(const CertSpec& spec) {
  auto c = std::make_unique<Cert>();
  c->key = EVP_EC_gen("P-256");
  c->x509 = X509_new();
  X509* x = c->x509;
  // The encoded version counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  static std::atomic<long> serial{1};
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_time_adj_ex(X509_getm_notBefore(x), static_cast<int>(spec.notBeforeDays), 0, nullptr);
  X509_time_adj_ex(X509_getm_notAfter(x), static_cast<int>(spec.notAfterDays), 0, nullptr);
  X509_set_pubkey(x, c->key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(spec.cn.c_str()), -1,
                             -1, 0);
  const Cert* issuer = spec.issuer ? spec.issuer : c.get();
  // Must follow the subject entry above: for a self-signed certificate the issuer name is copied
  // from the subject just filled in.
  X509_set_issuer_name(x, X509_get_subject_name(issuer->x509 ? issuer->x509 : x));
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer->x509 ? issuer->x509 : x, x, nullptr, nullptr, 0);
  auto addExt = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    // A failed ASSERT returns from this lambda only, so makeCert would go on without the
    // extension, with the test marked as failed.
    ASSERT_NE(ext, nullptr);
    X509_add_ext(x, ext, -1);
    // X509_add_ext stores a copy, so the original is still ours to free.
    X509_EXTENSION_free(ext);
  };
  addExt(NID_basic_constraints, spec.ca ? "critical,CA:TRUE" : "CA:FALSE");
  // Chain verification accepts an issuer only if it is marked as a CA and, where key usage is
  // present, may sign certificates.
  if (spec.ca) addExt(NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!spec.san.empty()) addExt(NID_subject_alt_name, spec.san);
  // Signing comes last because the signature covers everything set above; a later change would
  // invalidate it.
  X509_sign(x, issuer->key, EVP_sha256());
  return c;
}

// --- a one-connection TLS server on loopback ---

enum class serverMode {
  echo,       // handshake, then echo until the client closes
  closeAfter, // handshake, then a clean TLS close
  silent,     // accept TCP, never answer (hangs a handshake)
  drop,       // handshake, then drop the TCP connection without a TLS close
};

// Listens from the constructor on, so addr() can be dialled at once. It serves a single
// connection, which is why tests build a new server for each dial.
class testServer {
 public:
  struct Options {
    std::vector<const Cert*> chain;  // leaf first
    int maxVersion = 0;              // 0: no limit
    serverMode mode = serverMode::echo;
  };

  explicit testServer(Options o) : opts_(std::move(o)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    // The context takes its own references to the certificates and the key, so it does not depend
    // on the Cert objects afterwards.
    SSL_CTX_use_certificate(ctx_, opts_.chain.at(0)->x509);
    SSL_CTX_use_PrivateKey(ctx_, opts_.chain.at(0)->key);
    for (size_t i = 1; i < opts_.chain.size(); i++) SSL_CTX_add1_chain_cert(ctx_, opts_.chain[i]->x509);
    if (opts_.maxVersion) SSL_CTX_set_max_proto_version(ctx_, opts_.maxVersion);
    // Port 0 lets the system choose a free port, so tests running at the same time do not collide.
    auto l = base::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    // Started last, because serve() uses the context and the listener straight away.
    thread_ = std::thread([this] { serve(); });
  }

  // The order matters: closing the listener and the connection is what lets a serve() blocked in
  // Accept or in a read come to its end, join waits for that, and only then may the context go,
  // since serve() still uses it.
  ~testServer() {
    stop_ = true;
    listener_->Close();
    {
      std::lock_guard lock(mu_);
      if (conn_) conn_->Close();
    }
    thread_.join();
    SSL_CTX_free(ctx_);
  }

  std::string addr() const { return listener_->Addr(); }
  std::string port() const { return addr().substr(addr().rfind(':') + 1); }
  // Call it after an echo. In TLS 1.3 the client can finish its handshake before SSL_accept
  // returns here, so straight after Dial the name may not be stored yet; an echoed reply proves
  // that it is.
  std::string sni() {
    std::lock_guard lock(mu_);
    return sni_;
  }

 private:
  void serve() {
#ifndef _WIN32
    // This blocking server may write to a connection the client already
    // dropped; keep SIGPIPE away from this thread only, so that the client
    // side is still tested for never raising it.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
#endif
    auto c = listener_->Accept();
    if (!c) return;
    {
      std::lock_guard lock(mu_);
      conn_ = std::move(*c);
    }
    if (opts_.mode == serverMode::silent) {
      uint8_t b[256];
      // Swallows the client's handshake bytes without answering, until the client gives up or the
      // destructor closes the connection.
      while (conn_->Read(b, sizeof b)) {
      }
      return;
    }
    // This server uses OpenSSL's own blocking socket calls.
    ASSERT_TRUE(sock::setBlocking(conn_->NativeHandle()));
    SSL* ssl = SSL_new(ctx_);
    // SSL_set_fd does not take over the socket; conn_ remains its owner and SSL_free leaves it
    // open.
    SSL_set_fd(ssl, static_cast<int>(conn_->NativeHandle()));
    // A failed accept is an expected outcome, for example when the client refuses TLS 1.2, so it
    // is not reported as a test failure.
    if (SSL_accept(ssl) == 1) {
      {
        std::lock_guard lock(mu_);
        // Null when the client sent no name. The string belongs to ssl, hence the copy, made under
        // the lock because the test thread reads it.
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        sni_ = name ? name : "";
      }
      if (opts_.mode == serverMode::closeAfter) {
        SSL_shutdown(ssl);
      } else if (opts_.mode == serverMode::drop) {
        // Close the socket itself, as a peer that goes away does (a mere
        // shutdown keeps the Windows socket open and accepting data).
        std::lock_guard lock(mu_);
        // Done under the lock because the destructor looks at conn_ from the test thread.
        conn_.reset();
      } else {
        uint8_t buf[16384];
        size_t n = 0;
        // Sends back whatever one read delivered, so message boundaries are not kept, only the
        // order of bytes.
        while (!stop_ && SSL_read_ex(ssl, buf, sizeof buf, &n) == 1) {
          size_t w = 0;
          if (SSL_write_ex(ssl, buf, n, &w) != 1) break;
        }
        SSL_shutdown(ssl);
      }
    }
    SSL_free(ssl);
  }

  Options opts_;
  SSL_CTX* ctx_ = nullptr;
  std::unique_ptr<base::TcpListener> listener_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards conn_ and sni_
  std::unique_ptr<base::TcpStream> conn_;
  std::string sni_;
};

// Turns "ab12" into "AB:12"; a 64-digit fingerprint becomes 95 characters with its 31 colons.
std::string upperWithColons(const std::string& fp) {
  std::string out;
  for (size_t i = 0; i < fp.size(); i += 2) {
    if (i) out += ':';
    for (char c : fp.substr(i, 2)) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// A failed ASSERT leaves only this helper; the calling test carries on. ReadFull is needed because
// a stream may deliver the four bytes in pieces.
void expectEcho(base::Stream& s) {
  ASSERT_TRUE(s.Write(AsBytes("ping")));
  uint8_t buf[4];
  ASSERT_TRUE(base::ReadFull(s, buf, 4));
  EXPECT_EQ(AsString(ByteView(buf, 4)), "ping");
}

// --- tests ---

TEST(Fingerprint, NormalisationAndDigest) {
  auto cert = makeCert({});
  Bytes der = cert->der();
  uint8_t md[32];
  unsigned int n = 0;
  // The expected digest comes from OpenSSL working on the certificate object, independently of the
  // DER bytes given to Fingerprint.
  X509_digest(cert->x509, EVP_sha256(), md, &n);
  EXPECT_EQ(Fingerprint(der), base::HexEncode(ByteView(md, n)));
  EXPECT_EQ(Fingerprint(der).size(), 64u);

  // Only a colon and blanks normalise to an empty pin, which counts as no pin, so the insecure
  // flag stays in force.
  EXPECT_EQ(ClientConfig(" : ", true).Pin(), "");
  EXPECT_TRUE(ClientConfig(" : ", true).Insecure());
}

TEST(Dial, PinModes) {
  auto self = makeCert({});
  auto expired = makeCert({.notBeforeDays = -30, .notAfterDays = -1});
  auto ca = makeCert({.cn = "test ca", .san = "", .ca = true});
  auto leaf = makeCert({.issuer = ca.get()});

  // In the blanks case only the first colon is replaced, "AB:CD:EF" becoming "AB CD:EF", so one
  // pin mixes both separators and has blanks at its ends as well.
  struct Case {
    const char* name;
    std::vector<const Cert*> chain;
    std::string pin;
    bool insecure;
    std::string err;  // empty: must succeed
  } cases[] = {
      {"upper case with colons", {self.get()}, upperWithColons(self->fingerprint()), false, ""},
      {"blanks between pairs", {self.get()}, " " + upperWithColons(self->fingerprint()).replace(2, 1, " ") + " ", false, ""},
      {"expired leaf on its pin", {expired.get()}, expired->fingerprint(), false, ""},
      {"leaf of a chain", {leaf.get(), ca.get()}, leaf->fingerprint(), false, ""},
      {"mismatch reports what was seen", {self.get()}, std::string(64, '0'), false,
       "tlsutil: certificate pin mismatch (got " + self->fingerprint() + ")"},
      {"pin of the issuer does not match", {leaf.get(), ca.get()}, ca->fingerprint(), false,
       "tlsutil: certificate pin mismatch (got " + leaf->fingerprint() + ")"},
      {"pin wins over insecure", {self.get()}, "00", true,
       "tlsutil: certificate pin mismatch (got " + self->fingerprint() + ")"},
      {"blank pin with insecure", {self.get()}, " : : ", true, ""},
      {"insecure accepts an expired certificate", {expired.get()}, "", true, ""},
      {"no pin, no insecure: system roots", {self.get()}, "", false,
       std::string("tlsutil: certificate verify failed: ") +
           X509_verify_cert_error_string(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)},
      {"blank pin without insecure: system roots", {self.get()}, " : ", false,
       std::string("tlsutil: certificate verify failed: ") +
           X509_verify_cert_error_string(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testServer srv({.chain = c.chain});
    auto s = Dial(srv.addr(), ClientConfig(c.pin, c.insecure), base::Background());
    if (c.err.empty()) {
      ASSERT_TRUE(s) << s.error().message();
      expectEcho(**s);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.err);
    }
  }
}

// The pin is correct, so the protocol version is the only reason left to refuse. Only the start of
// the message is checked because the rest is OpenSSL's text.
TEST(Dial, RefusesTLS12Server) {
  auto self = makeCert({});
  testServer srv({.chain = {self.get()}, .maxVersion = TLS1_2_VERSION});
  auto s = Dial(srv.addr(), ClientConfig(self->fingerprint(), false), base::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("tlsutil: handshake failed: ", 0), 0u) << s.error().message();
}

TEST(Dial, SystemVerificationWithNamesAndSNI) {
  auto ca = makeCert({.cn = "test ca", .san = "", .ca = true});
  auto leaf = makeCert({.issuer = ca.get()});
  // Issued by the trusted CA but naming only relay.example, so the chain holds and just the name
  // or address check can fail.
  auto other = makeCert({.san = "DNS:relay.example", .issuer = ca.get()});
  Config trusting = clientConfigWithRoots("", false, {ca->der()});
  {
    testServer srv({.chain = {leaf.get(), ca.get()}});
    auto s = Dial("localhost:" + srv.port(), trusting, base::Background());
    ASSERT_TRUE(s) << s.error().message();
    expectEcho(**s);
    EXPECT_EQ(srv.sni(), "localhost");
  }
  {
    testServer srv({.chain = {leaf.get(), ca.get()}});
    auto s = Dial(srv.addr(), trusting, base::Background());
    ASSERT_TRUE(s) << s.error().message();
    expectEcho(**s);
    EXPECT_EQ(srv.sni(), "");  // no SNI for an IP address
  }
  struct Case {
    const char* name;
    std::string host;
    int code;
  } cases[] = {
      {"IP not in the certificate", "127.0.0.1", X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"name not in the certificate", "localhost", X509_V_ERR_HOSTNAME_MISMATCH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testServer srv({.chain = {other.get(), ca.get()}});
    auto s = Dial(c.host + ":" + srv.port(), trusting, base::Background());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              std::string("tlsutil: certificate verify failed: ") + X509_verify_cert_error_string(c.code));
  }
}

TEST(Dial, CancelAndDeadlineInterruptHandshake) {
  auto self = makeCert({});
  {
    testServer srv({.chain = {self.get()}, .mode = serverMode::silent});
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::thread t([c = cancel] {
      // Gives Dial time to connect and get stuck in the handshake with the silent server before
      // the cancel comes.
      std::this_thread::sleep_for(100ms);
      c();
    });
    auto s = Dial(srv.addr(), ClientConfig("", true), ctx);
    // Join before asserting: an ASSERT that returned with the thread still joinable would
    // terminate the process.
    t.join();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), base::kCanceled);
  }
  {
    testServer srv({.chain = {self.get()}, .mode = serverMode::silent});
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 150ms);
    auto s = Dial(srv.addr(), ClientConfig("", true), ctx);
    cancel();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), base::kDeadlineExceeded);
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel();
    EXPECT_FALSE(Dial("127.0.0.1:1", ClientConfig("", true), ctx));
  }
}

TEST(Stream, DeadlineCloseAndEOF) {
  auto self = makeCert({});
  {
    testServer srv({.chain = {self.get()}});
    auto s = Dial(srv.addr(), ClientConfig("", true), base::Background());
    ASSERT_TRUE(s);
    base::Stream& st = **s;
    EXPECT_FALSE(st.RemoteAddr().empty());
    // The echo server sends nothing unasked, so this read can only run into the deadline.
    st.SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
    uint8_t b[16];
    auto r = st.Read(b, sizeof b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kTimeout);
    // Without clearing it, the echo below would meet the deadline that has already passed.
    st.SetReadDeadline(std::nullopt);
    expectEcho(st);  // the stream stays usable after a timeout

    // Close from another thread wakes a blocked Read.
    std::thread closer([&] {
      std::this_thread::sleep_for(50ms);
      st.Close();
    });
    r = st.Read(b, sizeof b);
    closer.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kClosed);
    EXPECT_EQ(st.Write(AsBytes("x")).error().message(), kClosed);
  }
  {
    testServer srv({.chain = {self.get()}, .mode = serverMode::closeAfter});
    auto s = Dial(srv.addr(), ClientConfig("", true), base::Background());
    ASSERT_TRUE(s);
    uint8_t b[16];
    auto r = (*s)->Read(b, sizeof b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kEOF);
  }
}

TEST(Stream, WritesToADroppedConnectionFail) {
  // Writing into a connection the peer has dropped must fail with an error,
  // never end the process with SIGPIPE.
  auto self = makeCert({});
  testServer srv({.chain = {self.get()}, .mode = serverMode::drop});
  auto s = Dial(srv.addr(), ClientConfig("", true), base::Background());
  ASSERT_TRUE(s);
  uint8_t b[16];
  auto r = (*s)->Read(b, sizeof b);  // the drop arrives as the end of stream
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kEOF);
  Status w = OK();
  Bytes chunk(16384, 1);
  // The first writes may still succeed, because the kernel accepts data until it learns that the
  // peer is gone. Up to 200 chunks of 16384 bytes, about 3.3 MB, leave room for the failure to
  // show; the loop stops at the first one.
  for (int i = 0; i < 200 && w; i++) w = (*s)->Write(chunk);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message().rfind("tlsutil: write: ", 0), 0u) << w.error().message();
}

TEST(Stream, ConcurrentWritersAndReader) {
  auto self = makeCert({});
  testServer srv({.chain = {self.get()}});
  auto s = Dial(srv.addr(), ClientConfig(self->fingerprint(), false), base::Background());
  ASSERT_TRUE(s);
  base::Stream& st = **s;
  constexpr int writers = 4, perWriter = 64;
  constexpr size_t msgSize = 4096;
  std::mutex writeMu;  // the caller's write lock keeps each message whole
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; w++) {
    threads.emplace_back([&, w] {
      // Each writer fills its messages with its own letter: writer 2 sends only 'c', and 'c' - 'a'
      // gives 2 back to the reader.
      Bytes msg(msgSize, static_cast<uint8_t>('a' + w));
      for (int i = 0; i < perWriter; i++) {
        std::lock_guard lock(writeMu);
        ASSERT_TRUE(st.Write(msg));
      }
    });
  }
  // Read everything back on this thread while the writers run.
  size_t total = 0;
  int counts[writers] = {};
  Bytes msg(msgSize);
  // Expects 4 * 64 * 4096 = 1048576 bytes. Reading must overlap with the writing, or full socket
  // buffers would block the echoing server and then the writers.
  while (total < writers * perWriter * msgSize) {
    ASSERT_TRUE(base::ReadFull(st, msg.data(), msg.size()));
    int w = msg[0] - 'a';
    ASSERT_TRUE(w >= 0 && w < writers);
    // A differing byte would mean that two messages were mixed.
    for (uint8_t c : msg) ASSERT_EQ(c, msg[0]);
    counts[w]++;
    total += msg.size();
  }
  for (auto& t : threads) t.join();
  for (int c : counts) EXPECT_EQ(c, perWriter);
  st.Close();
}

}  // namespace
}  // namespace tavmir::tlsutil
