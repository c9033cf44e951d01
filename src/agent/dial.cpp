// The production relay dialer: TCP + TLS 1.3 with the pin / insecure
// settings, built once per Run.
#include "agent/agent.h"
#include "tlsutil/tlsutil.h"

namespace tavmir::agent {

RelayDialer defaultDialer(const std::string& pin, bool insecure) {
  tlsutil::Config cfg = tlsutil::ClientConfig(pin, insecure);
  return [cfg](const base::Context& ctx, const std::string& server) { return tlsutil::Dial(server, cfg, ctx); };
}

}  // namespace tavmir::agent
