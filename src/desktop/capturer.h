// Screen capture interfaces and the platform factory.
//
// Capturer is what the streaming service, the monitor-list reply and input
// mapping program against. DamageCapturer and CursorCapturer are optional
// capabilities: a consumer asks the capturer object at run time whether it
// offers them (dynamic_cast), and falls back to full captures and no pointer
// positions when it does not.
//
// Threads: every operation may be called from any thread; implementations
// serialise what they must internally.
//
// Errors (all start with "desktop: "):
//   "desktop: monitor %d out of range"  index < 0 or >= number of monitors
//   "desktop: no monitors found"        the enumeration came back empty
//   platform failures, e.g. "desktop: cannot open display",
//   "desktop: XShmGetImage failed", "desktop: XGetImage failed".
// A failed call leaves the capturer usable; the next call starts afresh.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "desktop/frame.h"

namespace tavmir::desktop {

// Capturer: owned by whoever created it (one per viewer session).
class Capturer {
 public:
  virtual ~Capturer() = default;

  // Capture copies monitor `index` of the current enumeration into a new
  // RGBA frame with A = 255; the frame belongs to the caller.
  [[nodiscard]] virtual Result<Frame> Capture(int index) = 0;

  // Close releases platform resources. Always succeeds; a later call opens
  // them again.
  [[nodiscard]] virtual Status Close() = 0;

  // Monitors enumerates the monitors afresh, in the system's order, named
  // "Display 1", "Display 2", ... by position.
  [[nodiscard]] virtual Result<std::vector<Monitor>> Monitors() = 0;
};

// DamageFrame is the result of DamageCapturer::CaptureDamage.
struct DamageFrame {
  Frame frame;
  // Rectangles (in the monitor's pixels, clipped to it) that may have changed
  // since the previous CaptureDamage of the same monitor. Empty: nothing
  // changed.
  std::vector<Rect> dirty;
  // Set on the first capture of a monitor and whenever its size or position
  // changed: the consumer must treat the whole frame as new (dirty then holds
  // the whole monitor rectangle).
  bool key = false;
};

// DamageCapturer: a Capturer that also tracks which parts of the screen
// changed, so an idle screen costs no comparison or encoding.
class DamageCapturer : public Capturer {
 public:
  [[nodiscard]] virtual Result<DamageFrame> CaptureDamage(int index) = 0;
};

// CursorCapturer reports the pointer for a monitor: position in that
// monitor's pixels (outside 0..Width-1 / 0..Height-1 when the pointer is on
// another monitor, then Visible is false). nullopt when the state is not
// available (no display, index out of range).
class CursorCapturer {
 public:
  virtual ~CursorCapturer() = default;
  virtual std::optional<CursorState> Cursor(int index) = 0;
};

// DamageViews: a capturer shared by several consumers (one display
// connection for every viewer session) hands each stream its own view of
// the damage, so that one stream's capture never takes changes another has
// not seen yet. A view shares the source's connection and offers what the
// source offers (DamageCapturer, CursorCapturer); it is owned by the caller
// and must not outlive the source. Any thread.
class DamageViews {
 public:
  virtual ~DamageViews() = default;
  virtual std::unique_ptr<Capturer> NewDamageView() = 0;
};

// NewCapturer returns this platform's screen capturer. On Linux it is the X11
// capturer: it connects to $DISPLAY on first use and implements Capturer,
// DamageCapturer, CursorCapturer and DamageViews.
std::unique_ptr<Capturer> NewCapturer();

}  // namespace tavmir::desktop
