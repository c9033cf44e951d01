// The input service of one viewer session: AppInputProbe and AppInputEvent.
//
// The dispatch (services.h) only forwards these with the Control permission.
// A probe is answered with InputSupport {supported, reason}. An event is
// decoded and acted on by kind (exact match):
//
//   kind      members         action
//   "move"    monitor, x, y   toPixels, then Injector::MouseMoveAbs; an
//                             unmapped position is dropped silently
//   "button"  button, down    Injector::MouseButton
//   "scroll"  dx, dy          Injector::Scroll
//   "key"     vk, down        Injector::Key
//   "text"    text            Injector::Text
//   other     -               ignored
//
// Members absent from the record read as 0, false or empty. The monitor
// list that "move" maps onto is read from the capture provider and kept for
// MonitorListTTL: a stream of moves (a mouse sends dozens a second) costs one
// enumeration per TTL instead of one per event, and a changed layout is
// picked up within the TTL. A failed enumeration is not kept. Nothing is
// injected while the injector is unsupported. An injection error is logged
// as "input injection failed: <error>" and the event counts as handled; only
// an undecodable record is returned (the caller logs it as a data-channel
// error).
//
// Owned by the session's Services. Handle runs on the session's worker
// thread, one event at a time in arrival order; Reset (session teardown)
// releases every key and button the viewer left down.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "agent/capture.h"
#include "agent/service.h"
#include "base/log.h"
#include "input/injector.h"

namespace tavmir::agent {

// The longest text one InputEvent may type, in bytes of UTF-8.
inline constexpr size_t MaxTypedText = 64 * 1024;

// How long a monitor list read for pointer mapping stays in use.
inline constexpr std::chrono::milliseconds MonitorListTTL{250};

// clampUnit limits a normalised coordinate to 0..1 (NaN reads as 0).
double clampUnit(double v);

class InputService : public Service {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // now defaults to the steady clock (tests pass their own).
  InputService(base::Logger& log, std::shared_ptr<CaptureProvider> capture, std::unique_ptr<input::Injector> injector,
               Clock now = nullptr);
  ~InputService() override;

  [[nodiscard]] Status Handle(const Sender& send, const MediaChannel* media, protocol::AppType t,
                              ByteView body) override;
  // HandleWithin: a text stops being typed within a character of ctx's end.
  [[nodiscard]] Status HandleWithin(const Sender& send, const MediaChannel* media, protocol::AppType t,
                                    ByteView body, const base::Context& ctx) override;
  void Reset() override;

  // probe answers AppInputSupport; the reason is the injector's when it is
  // unsupported. Returns the send result.
  [[nodiscard]] Status probe(const Sender& send);
  // inject acts on one InputEvent body; only a decoding error is returned.
  // A "text" longer than MaxTypedText bytes is refused (logged, nothing
  // typed); typing stops when ctx ends, and a text handled after the end
  // (queued by a viewer that has left) types nothing.
  [[nodiscard]] Status inject(ByteView body, const base::Context& ctx = base::Background());

  struct Pixel {
    int x = 0, y = 0;
  };
  // toPixels maps (x, y), fractions of monitor `monitor`'s width and height,
  // to a virtual-screen pixel inside that monitor; nullopt when the monitor
  // list cannot be read or the index is out of range.
  std::optional<Pixel> toPixels(int64_t monitor, double x, double y);

 private:
  // monitors: the kept list while it is fresh, else a new enumeration.
  const std::vector<desktop::Monitor>* monitors();

  base::Logger& log_;
  std::shared_ptr<CaptureProvider> capture_;
  std::unique_ptr<input::Injector> injector_;
  Clock now_;
  // The last monitor list and when it was read; only the session's worker
  // thread touches them.
  std::optional<std::vector<desktop::Monitor>> monitors_;
  std::chrono::steady_clock::time_point monitorsAt_{};
};

// NewInputService is the ServiceFactories::input of the host: an
// InputService with this platform's injector (input::NewInjector).
std::unique_ptr<Service> NewInputService(base::Logger& log, std::shared_ptr<CaptureProvider> capture);

}  // namespace tavmir::agent
