// Screen streams of a keyed viewer session: Stream decodes, StreamRaw passes
// the host's packets on untouched.
#include "audio/adpcm.h"
#include "codec/codec.h"
#include "base/text.h"
#include "viewer/viewer_internal.h"

namespace tavmir::viewer {

using namespace protocol;

// Shared by Stream and StreamRaw, which differ in the codec list they offer. It returns after the
// write; the host's reaction is read by the caller's loop.
Status Session::startStream(int monitor, int fps, int frames, int quality, std::vector<std::string> codecs) {
  StreamStart req;
  req.monitor = monitor;
  req.fps = fps;
  req.frames = frames;
  req.quality = quality;
  req.codecs = std::move(codecs);
  return writeAppJSON(AppStreamStart, Encode(req));
}

Session::StreamResult Session::endEarly(StreamResult r) {
  // The host keeps streaming until it hears otherwise: ask it to stop, and
  // read until it confirms, so that the next operation on this session does
  // not read a stale frame. The wait is bounded like every other answer; a
  // host that never confirms leaves the session out of step, so it is closed.
  (void)writeApp(AppStreamStop, {});
  // The deadline is one fixed point in time for the whole drain, so a host that keeps sending
  // frames cannot extend it.
  c_->SetReadDeadline(std::chrono::steady_clock::now() + opTimeout_);
  for (;;) {
    auto m = nextApp();
    if (!m) {
      // Only a time-out closes here. With any other error the drain just ends, and the caller
      // still gets the result it came with.
      if (m.error().message() == kTimeout) (void)Close();
      break;
    }
    if (m->type == AppStreamEnd || m->type == AppStreamError) break;
  }
  // Later reads through nextApp, such as those of the next stream, must not inherit this deadline.
  c_->SetReadDeadline(std::nullopt);
  return r;
}

void Session::handleAudioFrame(ByteView payload) {
  // The first two bytes are the sample count, so a shorter payload cannot be decoded.
  if (!OnAudio || payload.size() < 2) return;
  std::vector<int16_t> samples = audio::DecodeFrame(payload);
  if (!samples.empty()) OnAudio(samples);
}

// Runs one read loop until the host ends the stream or something fails. Failures found on the
// viewer's side go through endEarly, because the host is still sending; a failed read or an
// AppStreamError returns at once, with nothing left to stop.
Session::StreamResult Session::Stream(int monitor, int fps, int frames, int quality, const FrameSink& sink) {
  StreamResult r;
  auto fail = [&](Error e) {
    r.status = tl::unexpected(std::move(e));
    return r;
  };
  if (auto st = startStream(monitor, fps, frames, quality, codec::Offered()); !st) return fail(st.error());

  std::unique_ptr<codec::Decoder> dec;
  // Kept in step with dec, so that OnPacket is told the right codec even before the host has named
  // one.
  std::string decName(codec::kTiles);
  for (;;) {
    auto m = nextApp();
    if (!m) return fail(m.error());
    switch (m->type) {
      case AppFrame: {
        // A frame may come before any AppStreamInfo; it is then decoded as tiles.
        if (!dec) dec = codec::NewDecoder(codec::kTiles);
        if (OnPacket && OnPacket(decName, m->body)) {
          // Taken as it is: no frame to decode.
          r.count++;
          continue;
        }
        auto f = dec->Decode(m->body);
        if (!f) return endEarly(fail(f.error()));
        // The index is the count before this frame and includes packets taken by OnPacket: if
        // packet 0 was taken, the first decoded frame gets index 1.
        if (auto st = sink(r.count, **f); !st) return endEarly(fail(st.error()));
        r.count++;
        continue;
      }
      case AppStreamInfo: {
        StreamInfo info;
        if (auto st = Decode(m->body, info); !st) return endEarly(fail(st.error()));
        std::string name = info.codec.empty() ? std::string(codec::kTiles) : info.codec;
        auto d = codec::NewDecoder(name);
        if (!d) return endEarly(fail(Error("agent chose unsupported codec " + base::Quote(name))));
        // The new decoder replaces the old one only after the name was accepted, and starts
        // without the earlier picture.
        dec = std::move(d);
        decName = name;
        continue;
      }
      case AppCursor: {
        if (!OnCursor) continue;
        Cursor c;
        // A cursor record that does not decode is skipped and does not end the stream.
        if (Decode(m->body, c)) OnCursor(c);
        continue;
      }
      case AppAudioFormat: {
        AudioFormat af;
        if (Decode(m->body, af)) audioFmt = af;
        continue;
      }
      case AppAudioFrame:
        handleAudioFrame(m->body);
        continue;
      case AppStreamEnd:
        return r;
      case AppStreamError:
        return fail(appError(m->body));
      default:
        return endEarly(fail(Error("unexpected frame during stream")));
    }
  }
}

// Same loop as Stream without a decoder: the codec name is not checked, and cursor and audio
// messages are dropped.
Session::StreamResult Session::StreamRaw(int monitor, int fps, int frames, int quality,
                                         const std::vector<std::string>& codecs,
                                         const std::function<void(const std::string&)>& onCodec,
                                         const UnitSink& onUnit) {
  StreamResult r;
  auto fail = [&](Error e) {
    r.status = tl::unexpected(std::move(e));
    return r;
  };
  if (auto st = startStream(monitor, fps, frames, quality, codecs); !st) return fail(st.error());

  for (;;) {
    auto m = nextApp();
    if (!m) return fail(m.error());
    switch (m->type) {
      case AppFrame: {
        // The payload is copied because the sink takes its unit by value and may keep it.
        if (auto st = onUnit(Bytes(m->body.begin(), m->body.end())); !st) return endEarly(fail(st.error()));
        r.count++;
        continue;
      }
      case AppStreamInfo: {
        StreamInfo info;
        // An info record that does not decode is ignored here, where Stream would give up.
        if (Decode(m->body, info) && onCodec) onCodec(info.codec);
        continue;
      }
      case AppCursor:
      case AppAudioFormat:
      case AppAudioFrame:
        continue;
      case AppStreamEnd:
        return r;
      case AppStreamError:
        return fail(appError(m->body));
      default:
        return endEarly(fail(Error("unexpected frame during raw stream")));
    }
  }
}

}  // namespace tavmir::viewer
