// The TLS stream's socket BIOs: OpenSSL's socket BIO reads, and a small
// writer of ours sends through the platform's sendSome, so that no write
// raises SIGPIPE.
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "tlsutil/internal.h"

namespace tavmir::tlsutil::sock {

namespace {

int bioWrite(BIO* b, const char* data, size_t len, size_t* written) {
  BIO_clear_retry_flags(b);
  bool retry = false;
  long r = sendSome(reinterpret_cast<intptr_t>(BIO_get_data(b)), data, len, retry);
  if (r < 0) {
    if (retry) BIO_set_retry_write(b);
    return 0;
  }
  *written = static_cast<size_t>(r);
  return 1;
}

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* writeMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tavmir socket writer");
    if (bm != nullptr) {
      BIO_meth_set_write_ex(bm, bioWrite);
      BIO_meth_set_ctrl(bm, bioCtrl);
      BIO_meth_set_create(bm, bioCreate);
    }
    return bm;
  }();
  return m;
}

}  // namespace

bool attach(ssl_st* ssl, intptr_t fd) {
  const BIO_METHOD* m = writeMethod();
  if (m == nullptr) return false;
  BIO* rbio = BIO_new_socket(static_cast<int>(fd), BIO_NOCLOSE);
  BIO* wbio = BIO_new(m);
  if (rbio == nullptr || wbio == nullptr) {
    BIO_free(rbio);
    BIO_free(wbio);
    return false;
  }
  BIO_set_data(wbio, reinterpret_cast<void*>(fd));
  SSL_set_bio(ssl, rbio, wbio);  // the SSL object owns both now
  return true;
}

}  // namespace tavmir::tlsutil::sock
