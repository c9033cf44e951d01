// Pieces of the viewer shared between its source files.
#pragma once

#include <string>

#include "viewer/viewer.h"

namespace tavmir::viewer {

// checkPeer checks the host fingerprint against the pin or the known-peers
// file; the value is true when the fingerprint was stored for the first time.
[[nodiscard]] Result<bool> checkPeer(const std::string& fingerprint, const Options& opts);

// dialRelay opens the TLS connection to opts.Server under ctx.
[[nodiscard]] Result<std::unique_ptr<base::Stream>> dialRelay(const base::Context& ctx, const Options& opts);

}  // namespace tavmir::viewer
