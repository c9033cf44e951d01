/*
 * Provides the relay's certificate files and the pin that identifies them. EnsureCertificate
 * settles on a pair of paths, either the caller's or the two in the data directory, and has
 * generate build a self-signed pair when one of the latter is missing. It then hands the
 * certificate path to CertificatePin, so the pin comes from the file on disk in both cases.
 * OpenSSL objects are held in unique_ptr aliases, which lets each error path return early without
 * cleanup.
 */
#include "relay/cert.h"

#include <sys/stat.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "base/encoding.h"
#include "base/paths.h"

namespace tavmir::relay {

namespace {

template <auto Fn>
struct Deleter {
  template <typename T>
  void operator()(T* p) const { Fn(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

// Returns the unexpected type rather than a Status, so the same call serves functions returning
// Status and those returning a Result.
tl::unexpected<Error> certError(const std::string& what) { return MakeError("relay: certificate: " + what); }

// writePem writes what write puts into a memory BIO to path, through a
// temporary file and a rename, mode 0600 (the relay alone reads both files).
Status writePem(const std::string& path, const std::function<bool(BIO*)>& write) {
  std::unique_ptr<BIO, Deleter<BIO_free_all>> mem(BIO_new(BIO_s_mem()));
  if (!mem || !write(mem.get())) return certError("encode " + path);
  char* data = nullptr;
  // Sets data to the BIO's own memory, not a copy, so mem has to stay alive until the write below
  // is done.
  long n = BIO_get_mem_data(mem.get(), &data);
  if (n <= 0) return certError("encode " + path);
  if (auto st = base::WritePrivateFile(path, ByteView(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(n)));
      !st) {
    return certError("write " + path + ": " + st.error().message());
  }
  return OK();
}

Status generate(const std::string& certPath, const std::string& keyPath) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return certError("key generation failed");
  X509Ptr x(X509_new());
  if (!x) return certError("out of memory");
  // The field counts from zero: 2 means X.509 v3.
  X509_set_version(x.get(), 2);
  BnPtr serial(BN_new());
  // At most 127 random bits keep the serial positive and within 16 DER bytes, under the 20 that
  // X.509 allows.
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) == nullptr) {
    return certError("serial number");
  }
  // Starting an hour back lets peers with slightly slow clocks accept a new certificate. The end
  // is 7300 days ahead, 630,720,000 seconds, which still fits a 32-bit long.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 20L * 365 * 24 * 3600);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tavmir-relay"), -1,
                             -1, 0);
  // Issuer equal to subject makes it self-signed. Signing comes last because the signature covers
  // every field set above.
  X509_set_issuer_name(x.get(), name);
  if (X509_sign(x.get(), key.get(), EVP_sha256()) == 0) return certError("signing failed");

  // The key first: a certificate without its key is useless, and a key
  // without a certificate is replaced on the next start.
  if (auto st = writePem(keyPath,
                         [&](BIO* b) {
                           return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
                         });
      !st) {
    return st;
  }
  return writePem(certPath, [&](BIO* b) { return PEM_write_bio_X509(b, x.get()) == 1; });
}

}  // namespace

Result<std::string> CertificatePin(const std::string& pemFile) {
  FILE* f = std::fopen(pemFile.c_str(), "r");
  if (f == nullptr) return certError("open " + pemFile + ": " + std::strerror(errno));
  X509Ptr x(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  if (!x) return certError("no certificate in " + pemFile);
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, hence the OPENSSL_free after hashing.
  // Hashing DER makes the pin independent of PEM line breaks or surrounding text; 32 bytes become
  // 64 hex digits.
  int n = i2d_X509(x.get(), &der);
  if (n <= 0) return certError("cannot encode " + pemFile);
  uint8_t sum[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(n), sum);
  OPENSSL_free(der);
  return base::HexEncode(ByteView(sum, sizeof sum));
}

Result<CertFiles> EnsureCertificate(const std::string& certFile, const std::string& keyFile,
                                    const std::string& dataDir) {
  CertFiles out;
  if (!certFile.empty()) {
    if (keyFile.empty()) return certError("-cert needs -key");
    out.certFile = certFile;
    out.keyFile = keyFile;
  } else {
    std::error_code ec;
    std::filesystem::create_directories(dataDir, ec);
    // An existing directory is no error, so ec is tested and not the return value.
    if (ec) return certError("create " + dataDir + ": " + ec.message());
    ::chmod(dataDir.c_str(), 0700);
    out.certFile = (std::filesystem::path(dataDir) / "cert.pem").string();
    out.keyFile = (std::filesystem::path(dataDir) / "key.pem").string();
    const bool haveCert = std::filesystem::exists(out.certFile, ec);
    const bool haveKey = std::filesystem::exists(out.keyFile, ec);
    // One missing file replaces both, since a new key cannot match an old certificate; the pin
    // changes with them.
    if (!haveCert || !haveKey) {
      if (auto st = generate(out.certFile, out.keyFile); !st) return tl::unexpected(st.error());
    }
  }
  auto pin = CertificatePin(out.certFile);
  if (!pin) return tl::unexpected(pin.error());
  out.pin = *pin;
  return out;
}

}  // namespace tavmir::relay
