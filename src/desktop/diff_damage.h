// Damage found by comparison, for capturers whose platform reports none.
//
// A GDI copy of the screen says nothing about what changed. NewDiffDamageView
// wraps such a capturer: every CaptureDamage captures the monitor whole and
// compares it with the previous capture of the same monitor, 64x64 tile by
// tile, so an idle screen produces an empty dirty list (and the stream sends
// nothing) and a small change produces the tiles it touched.
//
// Ownership: the view is owned by its caller (one per stream) and holds a
// reference to the source, which must outlive it. The view keeps a copy of
// its last capture. One thread at a time per view; the source may be shared
// by several views when it is safe for concurrent use.
#pragma once

#include <memory>
#include <vector>

#include "desktop/capturer.h"

namespace tavmir::desktop {

// The side of the square tiles the comparison works in.
inline constexpr int DiffTile = 64;

// NewDiffDamageView returns a Capturer that is also a DamageCapturer and a
// CursorCapturer (the latter answers through the source when the source
// offers it, else nullopt). Capture and Monitors go straight to the source.
// CaptureDamage marks the first capture of a monitor, a change of monitor
// index and a change of size as key frames (dirty = the whole frame).
std::unique_ptr<Capturer> NewDiffDamageView(Capturer& source);

// DiffTiles compares two frames of the same size tile by tile and returns
// the changed tiles, clipped to the frame, with horizontally adjacent
// changed tiles of one tile row joined into one rectangle. Any thread.
std::vector<Rect> DiffTiles(const Frame& prev, const Frame& next);

}  // namespace tavmir::desktop
