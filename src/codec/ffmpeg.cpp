#include "codec/ffmpeg.h"

#include <cstdlib>
#include <filesystem>
#include <utility>

#include "base/format.h"
#include "base/paths.h"

namespace tavmir::codec {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How long one run of ffmpeg during discovery may take; a hardware encoder
// whose driver hangs must not hold a stream's start forever.
constexpr auto kDiscoveryLimit = 20s;

// Output is read in pieces of this size.
constexpr size_t kReadChunk = 65536;

bool isFile(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(base::PathFromUTF8(path), ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

bool isSlice(int type, bool hevc) { return hevc ? (type >= 0 && type <= 31) : (type == 1 || type == 5); }

bool isDelimiter(int type, bool hevc) { return type == (hevc ? 35 : 9); }

// precedesPicture: units that may appear only before the first slice of a
// picture, so after a slice they begin the next access unit.
bool precedesPicture(int type, bool hevc) {
  if (hevc) return type == 32 || type == 33 || type == 34 || type == 39 || (type >= 41 && type <= 44) ||
                   (type >= 48 && type <= 55);
  return type == 6 || type == 7 || type == 8 || (type >= 14 && type <= 18);
}

// firstSliceOfPicture reads the first bit of the slice header: H.264
// first_mb_in_slice is ue(v), whose code for 0 is the single bit 1; HEVC
// first_slice_segment_in_pic_flag. The header follows the one-byte (H.264)
// or two-byte (HEVC) NAL header. A unit too short to tell counts as a first
// slice.
bool firstSliceOfPicture(ByteView unit, bool hevc) {
  size_t sc = nextStartCode(unit);
  if (sc == std::string_view::npos) return true;
  size_t at = sc + 3 + (hevc ? 2 : 1);
  if (at >= unit.size()) return true;
  return (unit[at] & 0x80) != 0;
}

}  // namespace

// --- locating and choosing the encoder ---

std::string FFmpegBin() {
  auto env = base::Getenv("TAVMIR_FFMPEG");
  if (env && !env->empty()) return *env;
  const std::string file = base::ProgramFileName("ffmpeg");
  if (auto self = base::ExecutablePath()) {
    std::string beside = base::PathToUTF8(base::PathFromUTF8(*self).parent_path() / file);
    if (isFile(beside)) return beside;
  }
  return "ffmpeg";
}

bool FFmpegAvailable() {
  const std::string bin = FFmpegBin();
  if (bin == "ffmpeg") return base::LookPath(bin).has_value();
  return isFile(bin);
}

EncoderNames HardwareEncoders() {
  static const EncoderNames names = [] {
    EncoderNames n;
    if (FFmpegAvailable()) {
      n.h264 = PreferredEncoder(false);
      n.hevc = PreferredEncoder(true);
    }
    return n;
  }();
  return names;
}

std::string PreferredEncoder(bool hevc) {
  static const char* const h264[] = {"h264_amf", "h264_nvenc", "h264_qsv", "h264_vaapi", "libx264"};
  static const char* const h265[] = {"hevc_amf", "hevc_nvenc", "hevc_qsv", "hevc_vaapi", "libx265"};
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kDiscoveryLimit);
  auto listing = base::Output(ctx, {FFmpegBin(), "-hide_banner", "-encoders"});
  cancel();
  if (!listing) return "";
  for (const char* name : hevc ? h265 : h264) {
    if (listing->find(std::string(" ") + name + " ") == std::string::npos) continue;
    if (ProbeEncoder(name)) return name;
  }
  return "";
}

bool ProbeEncoder(const std::string& name) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kDiscoveryLimit);
  auto st = base::Run(ctx, {FFmpegBin(), "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                            "testsrc=size=128x128:rate=1", "-frames:v", "1", "-c:v", name, "-f", "null", "-"});
  cancel();
  return st.has_value();
}

bool IsHEVC(std::string_view name) {
  return name.find("hevc") != std::string_view::npos || name.find("265") != std::string_view::npos;
}

std::vector<std::string> LowLatencyArgs(std::string_view name, int fps) {
  const std::string g = std::to_string(2 * fps);
  if (name.starts_with("libx26")) return {"-preset", "ultrafast", "-tune", "zerolatency", "-bf", "0", "-g", g};
  if (name.find("_amf") != std::string_view::npos) {
    return {"-usage", "lowlatency", "-rc", "cbr", "-bf", "0", "-g", g};
  }
  if (name.find("_nvenc") != std::string_view::npos) return {"-preset", "p1", "-tune", "ll", "-bf", "0", "-g", g};
  if (name.find("_qsv") != std::string_view::npos) return {"-preset", "veryfast", "-bf", "0", "-g", g};
  return {"-bf", "0", "-g", g};
}

std::vector<std::string> EncoderArgs(int width, int height, int fps, std::string_view name) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgba",
                                   "-s", base::Sprintf("%dx%d", width, height), "-r", std::to_string(fps),
                                   "-i", "pipe:0", "-an", "-c:v", std::string(name), "-pix_fmt", "yuv420p"};
  for (auto& a : LowLatencyArgs(name, fps)) args.push_back(std::move(a));
  // Each unit is written out as soon as it is encoded: the muxer would
  // otherwise hold small units back until its 32 KiB buffer fills.
  args.insert(args.end(), {"-flush_packets", "1", "-f", IsHEVC(name) ? "hevc" : "h264", "pipe:1"});
  return args;
}

// --- the encoder process ---

Result<std::unique_ptr<FFmpegEncoder>> NewFFmpegEncoder(const base::Context& ctx, int width, int height, int fps,
                                                        const std::string& name) {
  if (name.empty()) return MakeError("codec: no ffmpeg hardware encoder available");
  if (width < 1 || height < 1) {
    return MakeError(base::Sprintf("codec: frame dimensions out of range (%dx%d)", width, height));
  }
  base::ProcessOptions opts;
  opts.args = EncoderArgs(width, height, fps, name);
  opts.args.insert(opts.args.begin(), FFmpegBin());
  opts.stdinMode = base::Stdio::Pipe;
  opts.stdoutMode = base::Stdio::Pipe;
  opts.stderrMode = base::Stdio::Pipe;
  auto proc = base::Process::Start(ctx, std::move(opts));
  if (!proc) return tl::unexpected(proc.error());
  return std::unique_ptr<FFmpegEncoder>(new FFmpegEncoder(std::move(*proc), ctx, width, height, IsHEVC(name)));
}

FFmpegEncoder::FFmpegEncoder(std::unique_ptr<base::Process> proc, const base::Context& ctx, int width, int height,
                             bool hevc)
    : proc_(std::move(proc)), ctx_(ctx), w_(width), h_(height) {
  reader_ = std::thread([this, hevc] { readOutput(hevc); });
  errReader_ = std::thread([this] { readStderr(); });
}

FFmpegEncoder::~FFmpegEncoder() {
  bool open;
  {
    std::lock_guard lock(mu_);
    open = !closed_;
  }
  if (open) {
    // Abandoned without Close: nobody takes the output any more.
    proc_->Kill();
    packets_.Close();
    (void)Close();
  }
}

void FFmpegEncoder::readOutput(bool hevc) {
  // Units that cannot be delivered (the queue was closed, or the context
  // ended while the queue was full) are dropped, but the output is still
  // read to its end so the program is never blocked on its pipe.
  splitAccessUnits([this](uint8_t* buf, size_t n) { return proc_->Read(buf, n); }, hevc,
                   [this](Bytes au) { (void)packets_.Send(std::move(au), ctx_); });
  packets_.Close();
}

void FFmpegEncoder::readStderr() {
  uint8_t buf[4096];
  for (;;) {
    auto n = proc_->ReadStderr(buf, sizeof buf);
    if (!n) return;
    std::lock_guard lock(errMu_);
    stderr_.append(reinterpret_cast<const char*>(buf), *n);
    if (stderr_.size() > kStderrKeep) stderr_.erase(0, stderr_.size() - kStderrKeep);
  }
}

Status FFmpegEncoder::WriteFrame(const desktop::Frame& frame) {
  std::lock_guard lock(mu_);
  if (closed_) return MakeError("codec: encoder closed");
  if (frame.Width != w_ || frame.Height != h_) {
    return MakeError(base::Sprintf("codec: frame %dx%d != encoder %dx%d", frame.Width, frame.Height, w_, h_));
  }
  const size_t row = static_cast<size_t>(w_) * 4;
  if (frame.Stride < static_cast<int>(row) ||
      frame.Pix.size() < static_cast<size_t>(frame.Stride) * static_cast<size_t>(h_ - 1) + row) {
    return MakeError("codec: invalid frame");
  }
  Status st;
  if (static_cast<size_t>(frame.Stride) == row) {
    st = proc_->Write(ByteView(frame.Pix.data(), row * static_cast<size_t>(h_)));
  } else {
    for (int y = 0; y < h_ && st; y++) st = proc_->Write(ByteView(frame.Row(y), row));
  }
  frame_++;
  return st;
}

std::string FFmpegEncoder::Stderr() const {
  std::lock_guard lock(errMu_);
  return stderr_;
}

int FFmpegEncoder::Frames() const {
  std::lock_guard lock(mu_);
  return frame_;
}

Status FFmpegEncoder::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return OK();
    closed_ = true;
  }
  proc_->CloseStdin();
  if (reader_.joinable()) reader_.join();
  if (errReader_.joinable()) errReader_.join();
  return proc_->Wait();
}

// --- Annex-B ---

size_t nextStartCode(ByteView b, size_t from) {
  for (size_t i = from; i + 3 <= b.size(); i++) {
    if (b[i + 2] > 1) {
      i += 2;  // none of the next two positions can start 00 00 01 either
      continue;
    }
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) return i;
  }
  return std::string_view::npos;
}

int nalType(ByteView b, bool hevc) {
  size_t sc = nextStartCode(b);
  if (sc == std::string_view::npos || sc + 3 >= b.size()) return -1;
  uint8_t h = b[sc + 3];
  return hevc ? (h >> 1) & 0x3F : h & 0x1F;
}

void NALScanner::Push(ByteView data, const Emit& emit) {
  if (data.empty()) return;
  pending_.insert(pending_.end(), data.begin(), data.end());
  size_t start = 0;  // beginning of the pending unit within pending_
  for (;;) {
    size_t i = nextStartCode(ByteView(pending_).subspan(start), from_);
    if (i == std::string_view::npos) break;
    size_t cut = pending_[start + i - 1] == 0 ? i - 1 : i;
    emit(ByteView(pending_).subspan(start, cut));
    start += cut;
    from_ = 3;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(start));
  // A start code may be split across two pieces: search its first bytes
  // again next time.
  from_ = std::max<size_t>(3, pending_.size() >= 2 ? pending_.size() - 2 : 0);
}

void NALScanner::Finish(const Emit& emit) {
  if (!pending_.empty()) emit(pending_);
  pending_.clear();
  from_ = 3;
}

void AccessUnitSplitter::Push(ByteView unit, const Emit& emit) {
  const int type = nalType(unit, hevc_);
  const bool slice = isSlice(type, hevc_);
  const bool starts =
      isDelimiter(type, hevc_) ||
      (hasSlice_ && ((slice && firstSliceOfPicture(unit, hevc_)) || precedesPicture(type, hevc_)));
  if (starts && !au_.empty()) {
    emit(std::exchange(au_, Bytes{}));
    hasSlice_ = false;
  }
  au_.insert(au_.end(), unit.begin(), unit.end());
  hasSlice_ = hasSlice_ || slice;
}

void AccessUnitSplitter::Finish(const Emit& emit) {
  if (!au_.empty()) emit(std::exchange(au_, Bytes{}));
  hasSlice_ = false;
}

void scanNALs(const Reader& r, const NALScanner::Emit& emit) {
  NALScanner scanner;
  Bytes buf(kReadChunk);
  for (;;) {
    auto n = r(buf.data(), buf.size());
    if (!n) break;
    scanner.Push(ByteView(buf.data(), *n), emit);
  }
  scanner.Finish(emit);
}

void splitAccessUnits(const Reader& r, bool hevc, const AccessUnitSplitter::Emit& emit) {
  AccessUnitSplitter splitter(hevc);
  scanNALs(r, [&](ByteView unit) { splitter.Push(unit, emit); });
  splitter.Finish(emit);
}

bool IsKeyframeAU(ByteView au, std::string_view name) {
  const bool hevc = IsHEVC(name);
  size_t i = 0;
  while (i + 3 < au.size()) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      uint8_t h = au[i + 3];
      int type = hevc ? (h >> 1) & 0x3F : h & 0x1F;
      if (hevc ? (type >= 16 && type <= 21) : type == 5) return true;
      i += 3;
    } else {
      i++;
    }
  }
  return false;
}

}  // namespace tavmir::codec
