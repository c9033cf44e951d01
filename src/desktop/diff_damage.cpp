/*
 * Turns whole-screen captures into damage by comparing each one with a stored copy of an earlier
 * one. CaptureDamage takes a frame from the source, then either declares it a key frame or passes
 * both frames to DiffTiles, which skips unchanged bands and joins changed tiles into runs. The
 * stored copy and its monitor index are the only state, and dropping the copy is what forces the
 * next frame to be a key.
 */
#include "desktop/diff_damage.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace tavmir::desktop {

namespace {

// tileDiffers compares the rows of one tile column within a band.
bool tileDiffers(const Frame& a, const Frame& b, int x, int w, int y, int h) {
  const size_t off = static_cast<size_t>(x) * 4;
  const size_t len = static_cast<size_t>(w) * 4;
  for (int r = y; r < y + h; r++) {
    if (std::memcmp(a.Row(r) + off, b.Row(r) + off, len) != 0) return true;
  }
  return false;
}

// bandDiffers is the cheap first test: one band of rows compared at once
// when both frames are packed (no gap between rows).
bool bandDiffers(const Frame& a, const Frame& b, int y, int h) {
  const size_t rowBytes = static_cast<size_t>(a.Width) * 4;
  // Padding bytes between rows must not count as a change, so the single memcmp is used only when
  // neither frame has any; otherwise the band is compared row by row as one full-width tile.
  if (a.Stride == static_cast<int>(rowBytes) && b.Stride == a.Stride) {
    return std::memcmp(a.Row(y), b.Row(y), rowBytes * static_cast<size_t>(h)) != 0;
  }
  return tileDiffers(a, b, 0, a.Width, y, h);
}

class diffView final : public DamageCapturer, public CursorCapturer {
 public:
  explicit diffView(Capturer& source) : source_(source) {}

  Result<Frame> Capture(int index) override { return source_.Capture(index); }
  // Only the stored copy is dropped. The source is borrowed and stays open, and a later
  // CaptureDamage starts with a key frame.
  Status Close() override {
    prev_.reset();
    return OK();
  }
  Result<std::vector<Monitor>> Monitors() override { return source_.Monitors(); }

  Result<DamageFrame> CaptureDamage(int index) override {
    auto f = source_.Capture(index);
    if (!f) {
      // Without a previous frame the next successful capture is sent whole, not as a difference
      // across the gap.
      prev_.reset();
      return tl::unexpected(f.error());
    }
    DamageFrame out;
    if (!prev_ || prevIndex_ != index || prev_->Width != f->Width || prev_->Height != f->Height) {
      out.key = true;
      out.dirty.push_back(Rect{0, 0, f->Width, f->Height});
    } else {
      out.dirty = DiffTiles(*prev_, *f);
    }
    // An unchanged frame equals the stored one byte for byte, so the copy is skipped. The clone
    // must be taken before f is moved into out.
    if (out.key || !out.dirty.empty()) prev_ = Clone(*f);
    prevIndex_ = index;
    out.frame = std::move(*f);
    return out;
  }

  std::optional<CursorState> Cursor(int index) override {
    if (auto* c = dynamic_cast<CursorCapturer*>(&source_)) return c->Cursor(index);
    return std::nullopt;
  }

 private:
  Capturer& source_;
  std::optional<Frame> prev_;  // the last capture that differed from its predecessor
  int prevIndex_ = -1;
};

}  // namespace

std::vector<Rect> DiffTiles(const Frame& prev, const Frame& next) {
  std::vector<Rect> dirty;
  if (prev.Width != next.Width || prev.Height != next.Height) {
    dirty.push_back(Rect{0, 0, next.Width, next.Height});
    return dirty;
  }
  // Height 130 gives bands at 0, 64 and 128, the last one 2 rows high.
  for (int y = 0; y < next.Height; y += DiffTile) {
    const int h = std::min(DiffTile, next.Height - y);
    if (!bandDiffers(prev, next, y, h)) continue;
    // Left edge of the open run of changed tiles, or -1 when none is open. It restarts with each
    // band, so runs never join vertically.
    int runStart = -1;
    for (int x = 0; x < next.Width; x += DiffTile) {
      const int w = std::min(DiffTile, next.Width - x);
      if (tileDiffers(prev, next, x, w, y, h)) {
        if (runStart < 0) runStart = x;
        continue;
      }
      if (runStart >= 0) {
        dirty.push_back(Rect{runStart, y, x - runStart, h});
        runStart = -1;
      }
    }
    // A run that reaches the right edge has no unchanged tile after it to close it. At width 200,
    // a run from 192 becomes 8 wide.
    if (runStart >= 0) dirty.push_back(Rect{runStart, y, next.Width - runStart, h});
  }
  return dirty;
}

std::unique_ptr<Capturer> NewDiffDamageView(Capturer& source) { return std::make_unique<diffView>(source); }

}  // namespace tavmir::desktop
