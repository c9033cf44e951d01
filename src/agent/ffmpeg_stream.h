// The hardware-video variant of a screen stream: frames of one monitor go
// to an ffmpeg encoder, its access units go to the viewer as AppFrame
// messages.
//
//   stream worker            encoder (codec::FFmpegEncoder)     sender thread
//   capture -> WriteFrame -> ffmpeg -> output reader -> Packets -> media sender
//
// runFFmpegStream runs on the screen service's stream worker and returns
// when the frame limit is reached, the stream context ends, the monitor
// changes size (a normal end), or capture, writing or sending fails. It
// captures at full size (no downscale), sends no pointer messages and does
// no adaptation: the encoder's rate control and key-frame interval govern
// the stream. The frame limit counts frames written, not units sent.
//
// After a failed send the worker stops feeding frames, closes the encoder
// and keeps draining its output until ffmpeg exits, so nothing blocks the
// stream's end. A stop (the stream context ends) kills ffmpeg at once.
//
// Logs: "streamed %d H.26x access units (%s) of monitor %d" at every end
// after the encoder started; when no unit was sent and ffmpeg wrote to
// standard error, "ffmpeg(%s) error: %s" with that text.
#pragma once

#include <string>

#include "agent/screen_service.h"
#include "agent/service.h"
#include "base/context.h"
#include "base/log.h"
#include "desktop/capturer.h"

namespace tavmir::agent {

// runFFmpegStream streams monitor at fps (1..60, as the screen service
// clamps it) through the named encoder until frames frames were written
// (frames <= 0: no limit). The capturer and media sender are borrowed for the
// call. The result holds the access units sent and the error that ended the
// stream: the first capture's error and the encoder's start error (with 0
// units sent); later a capture error, the encoder's write error, or the media
// sender's error. A stop by the context is a success.
[[nodiscard]] HardwareStreamResult runFFmpegStream(const base::Context& ctx, desktop::Capturer& capturer,
                                                 int monitor, int fps, int frames, const std::string& encoder,
                                                 const Sender& media, base::Logger& log);

// FFmpegScreenOptions gives the screen service hardware video through
// ffmpeg: the encoders of codec::HardwareEncoders (found on first use, then
// cached) and runFFmpegStream.
ScreenOptions FFmpegScreenOptions();

}  // namespace tavmir::agent
