/*
 * Turns a viewer's input messages into calls on the platform's injector. HandleWithin routes a
 * probe to a support answer, and an event through decoding to the injector call for its kind. A
 * move first passes through toPixels, which takes the monitor layout from a short-lived cache.
 * That cache is the only state this class itself changes between events.
 */
#include "agent/input_service.h"

#include <climits>
#include <cmath>

#include "protocol/records.h"

namespace tavmir::agent {

using namespace protocol;

// NaN fails both comparisons, so it needs its own test; toPixels would otherwise convert it to
// int, which is undefined.
double clampUnit(double v) {
  if (std::isnan(v) || v < 0) return 0;
  if (v > 1) return 1;
  return v;
}

InputService::InputService(base::Logger& log, std::shared_ptr<CaptureProvider> capture,
                           std::unique_ptr<input::Injector> injector, Clock now)
    : log_(log), capture_(std::move(capture)), injector_(std::move(injector)), now_(std::move(now)) {
  // Calling an empty std::function throws, so a missing clock is filled in before monitors() can
  // use it.
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

InputService::~InputService() = default;

Status InputService::Handle(const Sender& send, const MediaChannel* media, AppType t, ByteView body) {
  return HandleWithin(send, media, t, body, base::Background());
}

Status InputService::HandleWithin(const Sender& send, const MediaChannel*, AppType t, ByteView body,
                                  const base::Context& ctx) {
  switch (t) {
    case AppInputProbe:
      return probe(send);
    case AppInputEvent:
      return inject(body, ctx);
    default:
      return OK();
  }
}

void InputService::Reset() {
  if (auto st = injector_->Close(); !st) log_.Printf("input injection failed: %s", st.error().what());
}

Status InputService::probe(const Sender& send) {
  InputSupport s;
  s.supported = injector_->Supported();
  if (!s.supported) {
    s.reason = injector_->Reason();
    // An injector that gives no reason of its own is reported with NoBackendReason.
    if (s.reason.empty()) s.reason = std::string(input::NoBackendReason);
  }
  return send(AppInputSupport, Encode(s));
}

Status InputService::inject(ByteView body, const base::Context& ctx) {
  auto ev = DecodeAs<InputEvent>(body);
  if (!ev) return tl::unexpected(ev.error());
  // The size is checked before support, so an overlong text is logged even where nothing can be
  // injected.
  if (ev->kind == "text" && ev->text.size() > MaxTypedText) {
    log_.Printf("input injection failed: input: text too long (%zu bytes, at most %zu)", ev->text.size(), MaxTypedText);
    return OK();
  }
  if (!injector_->Supported()) return OK();
  Status st = OK();
  if (ev->kind == "move") {
    auto px = toPixels(ev->monitor, ev->x, ev->y);
    if (!px) return OK();
    st = injector_->MouseMoveAbs(px->x, px->y);
  } else if (ev->kind == "button") {
    // Out-of-range numbers stay unknown buttons instead of wrapping around.
    const int button = ev->button < INT_MIN ? INT_MIN : ev->button > INT_MAX ? INT_MAX : static_cast<int>(ev->button);
    st = injector_->MouseButton(button, ev->down);
  } else if (ev->kind == "scroll") {
    st = injector_->Scroll(ev->dx, ev->dy);
  } else if (ev->kind == "key") {
    st = injector_->Key(ev->vk, ev->down);
  } else if (ev->kind == "text") {
    st = injector_->Text(ev->text, ctx);
  }
  // A text cut short by the session's end is not a failure worth a line.
  if (!st && !(ctx.Done() && st.error().message() == input::ErrTypingStopped)) {
    log_.Printf("input injection failed: %s", st.error().what());
  }
  return OK();
}

const std::vector<desktop::Monitor>* InputService::monitors() {
  const auto t = now_();
  // With a 250 ms TTL, a list 249 ms old is reused and one 250 ms old is read again; a clock
  // reading earlier than monitorsAt_ also forces a new read.
  if (monitors_ && t - monitorsAt_ < MonitorListTTL && t >= monitorsAt_) return &*monitors_;
  auto mons = capture_->Monitors();
  if (!mons) {
    monitors_.reset();
    return nullptr;
  }
  monitors_ = std::move(*mons);
  monitorsAt_ = t;
  // The pointer leads into monitors_, so it holds only until a later call replaces or drops the
  // list.
  return &*monitors_;
}

std::optional<InputService::Pixel> InputService::toPixels(int64_t monitor, double x, double y) {
  const std::vector<desktop::Monitor>* mons = monitors();
  if (mons == nullptr || monitor < 0 || monitor >= static_cast<int64_t>(mons->size())) return std::nullopt;
  const desktop::Monitor& m = (*mons)[static_cast<size_t>(monitor)];
  if (m.Width <= 0 || m.Height <= 0) return std::nullopt;
  auto axis = [](double f, int size) {
    // On a 1920-pixel axis 0.5 gives 960, while 1.0 gives 1920, one past the edge, and is pulled
    // back to 1919.
    int p = static_cast<int>(clampUnit(f) * size);
    return p >= size ? size - 1 : p;
  };
  // Adding the origin moves the result into virtual-screen space: on a 1920-wide monitor at X =
  // -1920, x = 0.5 gives -960.
  return Pixel{m.X + axis(x, m.Width), m.Y + axis(y, m.Height)};
}

std::unique_ptr<Service> NewInputService(base::Logger& log, std::shared_ptr<CaptureProvider> capture) {
  return std::make_unique<InputService>(log, std::move(capture), input::NewInjector());
}

}  // namespace tavmir::agent
