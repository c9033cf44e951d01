/*
 * Opens one screen capturer on first use and shares it between streams and monitor queries. Get
 * creates it under the mutex; ForStream and Monitors go through Get, so a failed opening reaches
 * their callers as its error.
 */
#include "agent/capture.h"

#include "protocol/records.h"

namespace tavmir::agent {

CaptureProvider::CaptureProvider(CapturerFactory factory) : factory_(std::move(factory)) {
  if (!factory_) factory_ = [] { return desktop::NewCapturer(); };
}

CaptureProvider::~CaptureProvider() {
  if (capturer_) (void)capturer_->Close();
}

Result<desktop::Capturer*> CaptureProvider::Get() {
  std::lock_guard lock(mu_);
  // A null result is not remembered, so the next call tries the factory again.
  if (!capturer_) capturer_ = factory_();
  if (!capturer_) return MakeError("agent: no screen capturer");
  return capturer_.get();
}

Result<std::shared_ptr<desktop::Capturer>> CaptureProvider::ForStream() {
  auto c = Get();
  if (!c) return tl::unexpected(c.error());
  if (auto* views = dynamic_cast<desktop::DamageViews*>(*c)) {
    return std::shared_ptr<desktop::Capturer>(views->NewDamageView());
  }
  // Aliasing an empty shared_ptr gives a pointer that frees nothing, so the provider must outlive
  // it.
  return std::shared_ptr<desktop::Capturer>(std::shared_ptr<void>(), *c);  // not owned
}

Result<std::vector<desktop::Monitor>> CaptureProvider::Monitors() {
  auto c = Get();
  if (!c) return tl::unexpected(c.error());
  return (*c)->Monitors();
}

Status StreamErr(const Sender& send, const std::string& message) {
  return send(protocol::AppStreamError, protocol::Encode(protocol::AppError{message}));
}

Status SendMonitors(CaptureProvider& provider, const Sender& send) {
  auto mons = provider.Monitors();
  // A capture failure becomes a message to the viewer; the returned status tells only whether
  // sending worked.
  if (!mons) return StreamErr(send, "capture unavailable: " + mons.error().message());
  std::vector<protocol::MonitorInfo> infos;
  infos.reserve(mons->size());
  for (const auto& m : *mons) {
    protocol::MonitorInfo mi;
    mi.index = m.Index;
    mi.name = m.Name;
    mi.width = m.Width;
    mi.height = m.Height;
    mi.primary = m.Primary;
    infos.push_back(std::move(mi));
  }
  return send(protocol::AppMonitors, protocol::EncodeMonitors(infos));
}

}  // namespace tavmir::agent
