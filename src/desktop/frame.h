// Pictures exchanged by the media pipeline: Frame, Rect, Monitor, CursorState.
//
// A Frame is an RGBA picture: 4 bytes per pixel in the order R, G, B, A,
// rows top to bottom. Frames made in this system have Stride == Width * 4 and
// Pix of exactly Stride * Height bytes. Captured frames carry A = 255; a frame
// rebuilt by a decoder starts zero-filled (R = G = B = A = 0).
//
// Ownership: a Frame is a plain value. A frame returned by a capturer or by
// Downscale belongs to the caller; nothing else keeps a reference. Frames are
// not modified after they are handed on to another thread. All functions here
// are pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace tavmir::desktop {

// DefaultInitAllocator leaves new bytes uninitialised on resize, so a capture
// can fill a fresh 8 MB buffer without first zeroing it. NewFrame zero-fills
// explicitly.
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  using std::allocator<T>::allocator;
  template <typename U>
  void construct(U* p) noexcept(noexcept(::new (static_cast<void*>(p)) U)) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Pixel storage of a Frame.
using Pixels = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

struct Frame {
  int Width = 0;   // pixels per row
  int Height = 0;  // rows
  int Stride = 0;  // bytes from the start of one row to the next
  Pixels Pix;      // the pixels, R G B A

  uint8_t* Row(int y) { return Pix.data() + static_cast<size_t>(y) * static_cast<size_t>(Stride); }
  const uint8_t* Row(int y) const {
    return Pix.data() + static_cast<size_t>(y) * static_cast<size_t>(Stride);
  }
};

// Rect covers X <= x < X+W and Y <= y < Y+H, in frame pixels.
struct Rect {
  int X = 0;
  int Y = 0;
  int W = 0;
  int H = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Monitor is one display of the virtual screen as enumerated. X and Y may be
// negative; the rectangle is the monitor's full rectangle.
struct Monitor {
  int Index = 0;     // position in the enumeration, from 0
  std::string Name;  // "Display %d" with Index + 1
  int X = 0;
  int Y = 0;
  int Width = 0;
  int Height = 0;
  bool Primary = false;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// CursorState is the pointer as a cursor-capable capturer reports it,
// in the pixels of the monitor asked about.
struct CursorState {
  int X = 0;
  int Y = 0;
  bool Visible = false;
  friend bool operator==(const CursorState&, const CursorState&) = default;
};

// Intersects reports whether a and b share at least one pixel (touching
// edges do not intersect).
inline bool Intersects(const Rect& a, const Rect& b) {
  return a.X < b.X + b.W && b.X < a.X + a.W && a.Y < b.Y + b.H && b.Y < a.Y + a.H;
}

// NewFrame makes a zero-filled frame with Stride = width * 4. Negative sizes
// are treated as 0.
Frame NewFrame(int width, int height);

// Clone makes a deep copy (same Width, Height, Stride and bytes).
Frame Clone(const Frame& frame);

// Downscale point-samples the top-left pixel of every factor x factor block:
// the result is max(1, Width / factor) x max(1, Height / factor). With
// factor <= 1 the rvalue overload hands back the very frame it was given
// (same pixel buffer, no copy); the const& overload then returns a Clone.
Frame Downscale(Frame&& frame, int factor);
Frame Downscale(const Frame& frame, int factor);

}  // namespace tavmir::desktop
