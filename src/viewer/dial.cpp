// The TLS connection to the relay.
#include "viewer/viewer_internal.h"

namespace tavmir::viewer {

Result<std::unique_ptr<base::Stream>> dialRelay(const base::Context& ctx, const Options& opts) {
  (void)ctx;
  (void)opts;
  return MakeError("viewer: TLS dial unavailable");
}

}  // namespace tavmir::viewer
