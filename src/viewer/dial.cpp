// The TLS connection to the relay.
#include "tlsutil/tlsutil.h"
#include "viewer/viewer_internal.h"

namespace tavmir::viewer {

Result<std::unique_ptr<base::Stream>> dialRelay(const base::Context& ctx, const Options& opts) {
  return tlsutil::Dial(opts.Server, tlsutil::ClientConfig(opts.Pin, opts.Insecure), ctx);
}

}  // namespace tavmir::viewer
