// Capture provider and the monitor-list reply of a viewer session.
//
// CaptureProvider holds the host's screen capturer, opened on first use and
// shared by every session: the monitor-list replies, the screen streams and
// input mapping all go through one display connection. Each stream takes
// its own view of the damage (ForStream). Any thread may call it: the
// provider's mutex serialises creation, and the capturer itself is safe for
// concurrent use. Shared by the host role and its sessions' Services.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/service.h"
#include "desktop/capturer.h"

namespace tavmir::agent {

class CaptureProvider {
 public:
  // factory defaults to desktop::NewCapturer.
  explicit CaptureProvider(CapturerFactory factory = nullptr);
  ~CaptureProvider();
  CaptureProvider(const CaptureProvider&) = delete;
  CaptureProvider& operator=(const CaptureProvider&) = delete;

  // Get returns the session's capturer, creating it on first use. Error
  // "agent: no screen capturer" when the factory gives none.
  [[nodiscard]] Result<desktop::Capturer*> Get();
  // Monitors enumerates the monitors through the capturer.
  [[nodiscard]] Result<std::vector<desktop::Monitor>> Monitors();
  // ForStream is the capturer one stream uses: a damage view of its own
  // when the capturer offers views, else the shared capturer itself.
  [[nodiscard]] Result<std::shared_ptr<desktop::Capturer>> ForStream();

 private:
  CapturerFactory factory_;
  std::mutex mu_;  // guards capturer_ creation
  std::unique_ptr<desktop::Capturer> capturer_;
};

// StreamErr sends AppStreamError with AppError{message}.
[[nodiscard]] Status StreamErr(const Sender& send, const std::string& message);

// SendMonitors answers AppMonitorsReq: the monitors as a JSON array of
// MonitorInfo (index, name, width, height, primary) in AppMonitors, or
// AppStreamError "capture unavailable: <error>". Returns the send result.
[[nodiscard]] Status SendMonitors(CaptureProvider& provider, const Sender& send);

}  // namespace tavmir::agent
