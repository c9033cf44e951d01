// H.264 and HEVC video through the external ffmpeg program.
//
// The host feeds raw RGBA frames to an ffmpeg child process and reads an
// Annex-B elementary stream back, cut into access units (one whole picture
// each). This path stays outside the codec registry: the registry lists what
// the tile viewer can decode, and the host's screen service picks this one
// itself when a viewer offers "h264", "h265" or "hevc".
//
// Locating the program (FFmpegBin): $TAVMIR_FFMPEG when set and not empty,
// unchanged; else the ffmpeg program file beside the running executable;
// else the bare name "ffmpeg", found through PATH when started.
//
// Command line of an encoder (W, H = frame size, R = frame rate, G = 2 * R):
//   -hide_banner -loglevel error -f rawvideo -pix_fmt rgba -s WxH -r R
//   -i pipe:0 -an -c:v NAME -pix_fmt yuv420p <low-latency arguments>
//   -flush_packets 1 -f h264|hevc pipe:1
// (-flush_packets 1: every unit leaves as soon as it is encoded, instead of
// waiting in the muxer's buffer.)
// Low-latency arguments, the first matching row wins:
//   name begins with "libx26"  -preset ultrafast -tune zerolatency -bf 0 -g G
//   name contains "_amf"       -usage lowlatency -rc cbr -bf 0 -g G
//   name contains "_nvenc"     -preset p1 -tune ll -bf 0 -g G
//   name contains "_qsv"       -preset veryfast -bf 0 -g G
//   anything else              -bf 0 -g G
// The output is asked for 4:2:0: fed RGBA, libx264 would otherwise encode
// 4:4:4, which browsers' decoders do not take.
//
// Access units. The output is cut into NAL units at every start code
// (00 00 01, or 00 00 00 01: a zero byte before a start code belongs to the
// unit that follows); each unit keeps its start code. NAL unit type: H.264
// header byte & 0x1F, HEVC (header byte >> 1) & 0x3F. Coded slices: H.264
// types 1 and 5, HEVC types 0..31. Units are grouped into access units, one
// whole picture each; a new access unit starts at
//   - an access-unit delimiter (H.264 9, HEVC 35), always;
//   - once the current unit holds a coded slice:
//       a coded slice that is the first of its picture (H.264
//       first_mb_in_slice = 0, HEVC first_slice_segment_in_pic_flag = 1),
//       or a unit that can only precede a picture's first slice: H.264 SEI,
//       SPS, PPS (6, 7, 8) and types 14..18; HEVC VPS, SPS, PPS, prefix SEI
//       (32, 33, 34, 39), types 41..44 and 48..55.
// Other units (end of sequence, filler, suffix SEI) stay with the picture
// they follow, and units before the first slice join it. So the parameter
// sets an encoder repeats before each key picture travel with that picture,
// and a decoder can start at any key unit.
//
// Key units (IsKeyframeAU): an access unit holding an H.264 IDR slice (type
// 5) or an HEVC BLA, IDR or CRA picture (types 16..21).
//
// Threads: see FFmpegEncoder. The discovery functions may be called from any
// thread; HardwareEncoders runs ffmpeg several times on its first call and
// caches the answer for the life of the process.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "desktop/frame.h"

namespace tavmir::codec {

// Queue lengths between the encoder's output and its consumer.
inline constexpr size_t kPacketQueue = 32;
// Standard-error text kept per encoder (the end of it, where ffmpeg puts
// the reason it failed).
inline constexpr size_t kStderrKeep = 64 * 1024;

// FFmpegBin is the path or name of the encoder program (see above).
std::string FFmpegBin();

// FFmpegAvailable: for the bare name "ffmpeg", whether PATH holds such a
// program; otherwise whether the value names an existing file that is not a
// folder.
bool FFmpegAvailable();

// EncoderNames are the encoders the screen service may use; empty: none.
struct EncoderNames {
  std::string h264;
  std::string hevc;
};

// HardwareEncoders finds, on its first call, PreferredEncoder(false) and
// PreferredEncoder(true) (two empty names when FFmpegAvailable is false) and
// returns that pair for the rest of the process.
EncoderNames HardwareEncoders();

// PreferredEncoder returns the first candidate that `ffmpeg -hide_banner
// -encoders` lists (with one space before and after its name) and that
// passes ProbeEncoder, or empty. Candidates, hardware first: H.264
// "h264_amf", "h264_nvenc", "h264_qsv", "h264_vaapi", "libx264"; HEVC
// "hevc_amf", "hevc_nvenc", "hevc_qsv", "hevc_vaapi", "libx265".
std::string PreferredEncoder(bool hevc);

// ProbeEncoder encodes one 128x128 test picture with the named encoder to
// nothing (ffmpeg's lavfi test source); true when ffmpeg exits with status 0.
// A probe that does not finish within 20 s counts as failed.
bool ProbeEncoder(const std::string& name);

// IsHEVC: the name contains "hevc" or "265".
bool IsHEVC(std::string_view name);

// LowLatencyArgs are the encoder-specific arguments of the table above.
std::vector<std::string> LowLatencyArgs(std::string_view name, int fps);

// EncoderArgs is the whole argument list an encoder is started with (after
// the program).
std::vector<std::string> EncoderArgs(int width, int height, int fps, std::string_view name);

// FFmpegEncoder is one running encoder process.
//
// Owned by the stream worker that started it. Threads: the worker calls
// WriteFrame and Close (one at a time; WriteFrame and Close are serialised
// by the encoder's mutex); one consumer takes access units from Packets()
// and must keep taking them until the queue is closed, because Close waits
// until the whole output has been read. Stderr may be called from any
// thread. Inside, one thread reads the output (NALScanner and
// AccessUnitSplitter) and one collects standard error.
//
// The process is tied to the context given to NewFFmpegEncoder: cancelling
// it kills the program, ends a blocked WriteFrame with an error and makes
// the reader drop what it has not delivered yet. The destructor kills a
// program that was not closed.
class FFmpegEncoder {
 public:
  ~FFmpegEncoder();
  FFmpegEncoder(const FFmpegEncoder&) = delete;
  FFmpegEncoder& operator=(const FFmpegEncoder&) = delete;

  // WriteFrame writes the frame's pixels (Width * Height * 4 bytes, RGBA)
  // to the program, waiting as long as the pipe requires. Errors:
  //   "codec: encoder closed"                  after Close
  //   "codec: frame %dx%d != encoder %dx%d"    another frame size
  //   "codec: invalid frame"                   Pix shorter than its size
  //   the process's write error ("process: write: broken pipe", ...)
  [[nodiscard]] Status WriteFrame(const desktop::Frame& frame);

  // Packets is the queue of access units, in order; it is closed after the
  // last one.
  base::Channel<Bytes>& Packets() { return packets_; }

  // Stderr is what the program wrote to standard error (its last
  // kStderrKeep bytes).
  std::string Stderr() const;

  // Close ends the input (the program flushes its remaining output and
  // exits), waits until the output has been read and the program has ended,
  // and returns its exit error. A second call returns success at once.
  [[nodiscard]] Status Close();

  // Frames counts the frames written so far.
  int Frames() const;

 private:
  friend Result<std::unique_ptr<FFmpegEncoder>> NewFFmpegEncoder(const base::Context&, int, int, int,
                                                                const std::string&);
  FFmpegEncoder(std::unique_ptr<base::Process> proc, const base::Context& ctx, int width, int height, bool hevc);
  void readOutput(bool hevc);
  void readStderr();

  std::unique_ptr<base::Process> proc_;
  base::Context ctx_;
  const int w_;
  const int h_;
  base::Channel<Bytes> packets_{kPacketQueue};

  mutable std::mutex mu_;  // guards closed_, frame_ and the writes
  bool closed_ = false;
  int frame_ = 0;

  mutable std::mutex errMu_;  // guards stderr_
  std::string stderr_;

  std::thread reader_;
  std::thread errReader_;
};

// NewFFmpegEncoder starts FFmpegBin() with EncoderArgs(width, height, fps,
// name). Errors: "codec: no ffmpeg hardware encoder available" for an empty
// name; "codec: frame dimensions out of range (WxH)" for a width or height
// below 1; the process's start errors.
[[nodiscard]] Result<std::unique_ptr<FFmpegEncoder>> NewFFmpegEncoder(const base::Context& ctx, int width,
                                                                      int height, int fps,
                                                                      const std::string& name);

// --- Annex-B ---

// nextStartCode is the index of the first 00 00 01 at or after from, or
// npos.
size_t nextStartCode(ByteView b, size_t from = 0);

// nalType is the type of the first NAL unit in b (the byte after its start
// code, read the H.264 or HEVC way), or -1 when b holds no start code with a
// byte after it.
int nalType(ByteView b, bool hevc);

// NALScanner cuts a byte stream into NAL units. Owned and used by one
// thread.
class NALScanner {
 public:
  // Emit receives one unit, valid only during the call.
  using Emit = std::function<void(ByteView)>;
  // Push appends data and hands every unit it completes to emit.
  void Push(ByteView data, const Emit& emit);
  // Finish hands on the unit still pending, if any.
  void Finish(const Emit& emit);

 private:
  Bytes pending_;
  size_t from_ = 3;  // where the next search for a start code begins
};

// AccessUnitSplitter groups NAL units into access units (rules above). Owned
// and used by one thread.
class AccessUnitSplitter {
 public:
  // Emit receives one access unit, a buffer of its own.
  using Emit = std::function<void(Bytes)>;
  explicit AccessUnitSplitter(bool hevc) : hevc_(hevc) {}
  void Push(ByteView unit, const Emit& emit);
  void Finish(const Emit& emit);

 private:
  bool hevc_;
  Bytes au_;
  bool hasSlice_ = false;
};

// Reader is a source of bytes: 1..n bytes, or an error at the end.
using Reader = std::function<Result<size_t>(uint8_t* buf, size_t n)>;

// scanNALs reads r in pieces of up to 64 KiB until it ends (end of stream or
// an error) and hands every NAL unit to emit, the last one included.
void scanNALs(const Reader& r, const NALScanner::Emit& emit);

// splitAccessUnits reads r to its end and hands every access unit to emit.
void splitAccessUnits(const Reader& r, bool hevc, const AccessUnitSplitter::Emit& emit);

// IsKeyframeAU reports whether an access unit starts a key picture; name is
// a codec or encoder name (IsHEVC decides how types are read).
bool IsKeyframeAU(ByteView au, std::string_view name);

}  // namespace tavmir::codec
