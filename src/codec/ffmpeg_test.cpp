#include "base/scoped_env.h"
#include "codec/ffmpeg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/encoding.h"
#include "base/temp_dir.h"
#include "base/test_child.h"
#include "base/wait_testing.h"
#include "desktop/frame.h"
#ifdef _WIN32
#include <winerror.h>

#include "base/wintext.h"
#endif

using namespace tavmir;
using namespace tavmir::codec;

namespace {

namespace fs = std::filesystem;

using base::testing::ScopedEnv;

// TempDir is a private folder removed at the end of the test.
class TempDir {
 public:
  TempDir() : path_(base::testing::MakeTempDir("tavmir-ffmpeg-")) {}
  ~TempDir() {
    std::error_code ec;
    // The error_code overload is used because an exception leaving a destructor would end the
    // whole test program.
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  void write(const std::string& name, const std::string& content) const {
    // Binary mode keeps Windows from turning "\n" into "\r\n", which would change both scripts and
    // byte streams. The temporary stream closes at the end of this statement, so the file is
    // complete before a program is started that reads it.
    std::ofstream(file(name), std::ios::binary) << content;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // script installs a stand-in program and returns its path: on POSIX a
  // shell script with body, on Windows the test child running the
  // commands of childScript (see base/test_child_win.cpp), which do the
  // same.
  std::string script(const std::string& name, [[maybe_unused]] const std::string& body,
                     [[maybe_unused]] const std::string& childScript) const {
#ifdef _WIN32
    return base::testing::StandIn(path_, name, childScript);
#else
    write(name, "#!/bin/sh\n" + body);
    // A newly written file has no execute permission, and without it the script could not be
    // started.
    fs::permissions(file(name), fs::perms::owner_all);
    return file(name);
#endif
  }

 private:
  std::string path_;
};

// Turns spaced hex into bytes; blanks and bars only mark units for the reader, so "0000 01" gives
// 00 00 01. Bad digits record a test failure and yield an empty buffer, and the calling test goes
// on.
Bytes hex(const std::string& h) {
  std::string clean;
  for (char c : h) {
    if (c != ' ' && c != '|') clean += c;
  }
  auto b = base::HexDecode(clean);
  EXPECT_TRUE(b) << h;
  return b ? *b : Bytes{};
}

std::string toHex(ByteView b) { return base::HexEncode(b); }

// inPieces reads stream in pieces of at most piece bytes, then EOF.
Reader inPieces(const Bytes& stream, size_t piece) {
  // The stream is held by reference and must outlive the reader. The offset lives inside the
  // lambda, so each copy of the Reader continues from its own position. Seven bytes with piece 3
  // arrive as 3, 3 and 1, and the next call returns kEOF; an empty stream returns kEOF at once.
  return [&stream, piece, off = size_t{0}](uint8_t* buf, size_t n) mutable -> Result<size_t> {
    if (off == stream.size()) return MakeError(std::string(kEOF));
    size_t k = std::min({n, piece, stream.size() - off});
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(off), k, buf);
    off += k;
    return k;
  };
}

std::vector<std::string> splitAll(const Bytes& stream, bool hevc, size_t piece) {
  std::vector<std::string> aus;
  splitAccessUnits(inPieces(stream, piece), hevc, [&](Bytes au) { aus.push_back(toHex(au)); });
  return aus;
}

// Blocks until the queue is closed, not merely empty, so it must run on another thread or after
// Close.
std::vector<Bytes> drain(FFmpegEncoder& enc) {
  std::vector<Bytes> out;
  while (auto au = enc.Packets().Recv()) out.push_back(std::move(*au));
  return out;
}

// Builds an opaque test picture that changes with seed, so consecutive frames differ. The casts
// keep the low eight bits: x = 300 with seed 1 gives 308, stored as 52.
desktop::Frame pattern(int w, int h, int seed) {
  desktop::Frame f = desktop::NewFrame(w, h);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      uint8_t* p = f.Row(y) + x * 4;
      p[0] = static_cast<uint8_t>(x + seed * 8);
      p[1] = static_cast<uint8_t>(y * 2);
      p[2] = static_cast<uint8_t>((x ^ y) + seed);
      p[3] = 255;
    }
  }
  return f;
}

// bitReader reads an H.264 RBSP (emulation-prevention bytes removed).
class bitReader {
 public:
  explicit bitReader(ByteView nal) {
    for (size_t i = 0; i < nal.size(); i++) {
      // A 03 after two zero bytes was inserted by the encoder to keep start codes out of the
      // payload, so 00 00 03 01 is read as 00 00 01. The test looks at the original bytes, not at
      // rbsp_, so the zeros before the dropped byte are still seen.
      if (i >= 2 && nal[i] == 3 && nal[i - 1] == 0 && nal[i - 2] == 0) continue;
      rbsp_.push_back(nal[i]);
    }
  }
  // Takes n bits, highest bit of each byte first. Past the end it supplies zero bits, so a
  // truncated unit gives wrong values but no read outside the buffer.
  uint32_t bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
      size_t byte = pos_ / 8;
      int bit = byte < rbsp_.size() ? (rbsp_[byte] >> (7 - pos_ % 8)) & 1 : 0;
      v = (v << 1) | static_cast<uint32_t>(bit);
      pos_++;
    }
    return v;
  }
  // Reads an unsigned Exp-Golomb number: count the zeros before the first 1, then read that many
  // more bits. For 00101 there are two zeros and the remaining bits 01 are 1, so the result is (4
  // - 1) + 1 = 4; a single 1 bit means 0.
  uint32_t ue() {
    int zeros = 0;
    while (bits(1) == 0 && zeros < 32) zeros++;
    return (1u << zeros) - 1 + bits(zeros);
  }

 private:
  Bytes rbsp_;
  size_t pos_ = 0;
};

// chromaFormatOfSPS finds the first H.264 SPS in an access unit and returns
// its chroma_format_idc (1 = 4:2:0, also implied by profiles without the
// field), or -1 without an SPS.
int chromaFormatOfSPS(ByteView au) {
  for (size_t i = nextStartCode(au); i != std::string_view::npos; i = nextStartCode(au, i + 3)) {
    // The bounds check comes first because a start code may be the last thing in the buffer, with
    // no header byte after it.
    if (i + 3 < au.size() && (au[i + 3] & 0x1F) == 7) {
      // The span runs to the end of the access unit, not of the SPS; that is enough, since only
      // the first few fields are read.
      bitReader r(au.subspan(i + 4));
      uint32_t profile = r.bits(8);
      r.bits(16);  // constraint flags, level
      r.ue();      // seq_parameter_set_id
      // Only these profiles carry chroma_format_idc after the id. For others, such as 66 or 77,
      // the next number is a different field and must not be taken for it.
      for (uint32_t p : {100u, 110u, 122u, 244u, 44u, 83u, 86u, 118u, 128u, 138u, 139u, 134u, 135u}) {
        if (profile == p) return static_cast<int>(r.ue());
      }
      return 1;
    }
  }
  return -1;
}

bool haveRealFFmpeg() { return base::LookPath("ffmpeg").has_value(); }

}  // namespace

TEST(FFmpegLocation, EnvironmentOverridesAndDiscoveryIsCachedOnce) {
  TempDir dir;
  dir.write("some-file", "");
  {
    ScopedEnv env("TAVMIR_FFMPEG", dir.file("missing"));
    EXPECT_EQ(FFmpegBin(), dir.file("missing"));  // used without an existence test
    EXPECT_FALSE(FFmpegAvailable());
    // The first discovery of the process finds nothing, and that stays (no
    // other test of this program calls HardwareEncoders).
    EncoderNames names = HardwareEncoders();
    EXPECT_EQ(names.h264, "");
    EXPECT_EQ(names.hevc, "");
  }
  {
    ScopedEnv env("TAVMIR_FFMPEG", dir.path());
    EXPECT_FALSE(FFmpegAvailable());  // a folder
  }
  {
    ScopedEnv env("TAVMIR_FFMPEG", dir.file("some-file"));
    EXPECT_TRUE(FFmpegAvailable());
    // The program now counts as available, yet the names stay empty: the pair comes from the first
    // call and is not looked up again.
    EncoderNames names = HardwareEncoders();
    EXPECT_EQ(names.h264, "");
    EXPECT_EQ(names.hevc, "");
  }
  {
    ScopedEnv env("TAVMIR_FFMPEG", std::string());  // empty counts as unset
    // This holds only while no ffmpeg program file lies beside the test executable, because that
    // place is tried before the bare name.
    EXPECT_EQ(FFmpegBin(), "ffmpeg");
    EXPECT_EQ(FFmpegAvailable(), haveRealFFmpeg());
  }
  EXPECT_EQ(NewFFmpegEncoder(base::Background(), 64, 64, 30, "").error().message(),
            "codec: no ffmpeg hardware encoder available");
  EXPECT_EQ(NewFFmpegEncoder(base::Background(), 0, 64, 30, "libx264").error().message(),
            "codec: frame dimensions out of range (0x64)");
}

TEST(FFmpegDiscovery, ListingAndProbeDecide) {
  TempDir dir;
  // A stand-in for ffmpeg: "-encoders" prints the file "listing" (or fails
  // when the file "broken" exists); a probe succeeds for the encoders
  // listed in "working" and records its arguments in "probe-args".
  const std::string bin = dir.script("ffmpeg", R"(d=$(dirname "$0")
case "$*" in *-encoders*) [ -e "$d/broken" ] && exit 1; cat "$d/listing"; exit 0;; esac
printf '%s\n' "$@" > "$d/probe-args"
while [ $# -gt 0 ]; do [ "$1" = "-c:v" ] && enc="$2"; shift; done
grep -qx "$enc" "$d/working"
)",
                                      "if-arg -encoders if-file broken exit 1\n"
                                      "if-arg -encoders cat listing\n"
                                      "if-arg -encoders exit 0\n"
                                      "args probe-args\n"
                                      "exit-listed working -c:v\n");
  ScopedEnv env("TAVMIR_FFMPEG", bin);

  // Each row sets what is listed and what passes a probe. In the first, h264_nvenc is listed but
  // absent from "working", so its probe fails and the search goes on to libx264. In the second,
  // h264_nvenc would pass, but the listing has only h264_nvencx, which lacks the space after the
  // name. The third lists libx264 first and still expects h264_nvenc, as the candidates' order
  // decides.
  struct Case {
    const char* what;
    std::string listing;
    std::string working;
    bool hevc;
    bool broken;
    std::string want;
  } cases[] = {
      {"hardware listed but failing", " V....D h264_nvenc   NVENC\n V....D libx264  x264\n", "libx264\n", false,
       false, "libx264"},
      {"name inside a longer word", " V h264_nvencx x\n V libx264 x\n", "h264_nvenc\nlibx264\n", false, false,
       "libx264"},
      {"preference order", " V libx264 x\n V h264_qsv x\n V h264_nvenc x\n", "libx264\nh264_qsv\nh264_nvenc\n",
       false, false, "h264_nvenc"},
      {"hevc hardware", " V libx265 x\n V hevc_vaapi x\n", "hevc_vaapi\n", true, false, "hevc_vaapi"},
      {"nothing works", " V libx264 x\n V h264_amf x\n", "", false, false, ""},
      {"listing fails", " V libx264 x\n", "libx264\n", false, true, ""},
      {"no hevc listed", " V libx264 x\n", "libx264\n", true, false, ""},
  };
  for (const auto& c : cases) {
    dir.write("listing", c.listing);
    dir.write("working", c.working);
    std::error_code ec;
    // All rows share one folder; a "broken" file left from an earlier row would make every later
    // listing fail.
    fs::remove(dir.file("broken"), ec);
    if (c.broken) dir.write("broken", "");
    EXPECT_EQ(PreferredEncoder(c.hevc), c.want) << c.what;
  }

  dir.write("working", "libx264\n");
  EXPECT_TRUE(ProbeEncoder("libx264"));
  // Each probe overwrites "probe-args", so it is read before the next ProbeEncoder call.
  EXPECT_EQ(dir.read("probe-args"),
            "-hide_banner\n-loglevel\nerror\n-f\nlavfi\n-i\ntestsrc=size=128x128:rate=1\n-frames:v\n1\n-c:v\n"
            "libx264\n-f\nnull\n-\n");
  EXPECT_FALSE(ProbeEncoder("h264_vaapi"));
}

TEST(FFmpegDiscovery, RealProgramPassesSoftwareEncoders) {
  if (!haveRealFFmpeg()) GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps installs it)";
  ScopedEnv env("TAVMIR_FFMPEG", std::nullopt);
  EXPECT_TRUE(ProbeEncoder("libx264"));
  EXPECT_TRUE(ProbeEncoder("libx265"));
  EXPECT_FALSE(ProbeEncoder("tavmir_no_such_encoder"));
  // Whatever this machine offers, the choice is a candidate that works.
  std::string h264 = PreferredEncoder(false);
  // libx264 passed its probe above and is the last H.264 candidate, so the search cannot end
  // empty.
  EXPECT_FALSE(h264.empty());
  EXPECT_FALSE(IsHEVC(h264));
  // An empty name contains neither "hevc" nor "265", so this also shows that an HEVC encoder was
  // found.
  EXPECT_TRUE(IsHEVC(PreferredEncoder(true)));
}

TEST(FFmpegArguments, LowLatencyRowsAndCommandLine) {
  // The value after -g is twice the frame rate, so 5 frames per second gives 10 and 60 gives 120.
  struct Case {
    const char* name;
    int fps;
    std::vector<std::string> want;
  } cases[] = {
      {"libx264", 30, {"-preset", "ultrafast", "-tune", "zerolatency", "-bf", "0", "-g", "60"}},
      {"libx265", 5, {"-preset", "ultrafast", "-tune", "zerolatency", "-bf", "0", "-g", "10"}},
      {"h264_amf", 30, {"-usage", "lowlatency", "-rc", "cbr", "-bf", "0", "-g", "60"}},
      {"hevc_nvenc", 60, {"-preset", "p1", "-tune", "ll", "-bf", "0", "-g", "120"}},
      {"hevc_qsv", 10, {"-preset", "veryfast", "-bf", "0", "-g", "20"}},
      {"h264_vaapi", 30, {"-bf", "0", "-g", "60"}},
  };
  for (const auto& c : cases) EXPECT_EQ(LowLatencyArgs(c.name, c.fps), c.want) << c.name;

  // The order is part of the check: ffmpeg applies options before -i to the input and later ones
  // to the output. That is why -pix_fmt appears twice, rgba for the raw frames and yuv420p for the
  // encoded stream.
  EXPECT_EQ(EncoderArgs(1280, 720, 30, "libx264"),
            (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgba",
                                      "-s", "1280x720", "-r", "30", "-i", "pipe:0", "-an", "-c:v", "libx264",
                                      "-pix_fmt", "yuv420p", "-preset", "ultrafast", "-tune", "zerolatency", "-bf",
                                      "0", "-g", "60", "-flush_packets", "1", "-f", "h264", "pipe:1"}));
  auto qsv = EncoderArgs(1920, 1080, 10, "hevc_qsv");
  // Must stop the test on a short list, since end() - 3 would otherwise point before its
  // beginning.
  ASSERT_GE(qsv.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(qsv.end() - 3, qsv.end()), (std::vector<std::string>{"-f", "hevc", "pipe:1"}));
  for (const char* name : {"hevc", "libx265", "h265", "hevc_amf"}) EXPECT_TRUE(IsHEVC(name)) << name;
  for (const char* name : {"h264", "libx264", "h264_nvenc"}) EXPECT_FALSE(IsHEVC(name)) << name;
}

TEST(FFmpegEncoder, FeedsFramesAndDeliversAccessUnits) {
  TempDir dir;
  // A stand-in encoder: records its arguments and input, then prints a
  // fixed stream of two pictures.
  const Bytes out = hex("00000001 6742 | 00000001 68ce | 000001 658884 | 00000001 419a02");
  // The headers 67, 68, 65 and 41 are SPS, PPS, IDR slice and plain slice. The 41 slice goes on
  // with 9a, whose top bit is 1, so first_mb_in_slice is 0 and a second picture begins there.
  dir.write("out.h264", std::string(out.begin(), out.end()));
  const std::string bin =
      dir.script("ffmpeg", "d=$(dirname \"$0\")\nprintf '%s\\n' \"$@\" > \"$d/args\"\ncat > \"$d/input\"\n"
                           "cat \"$d/out.h264\"\necho 'x264 says hi' >&2\n",
                 "args args\nread input\ncat out.h264\nerr x264 says hi\n");
  ScopedEnv env("TAVMIR_FFMPEG", bin);

  auto enc = NewFFmpegEncoder(base::Background(), 64, 32, 30, "libx264");
  ASSERT_TRUE(enc) << enc.error().message();
  std::vector<Bytes> aus;
  // The consumer starts before Close, which waits until the output has been read. It finishes when
  // the queue is closed, so it is joined after Close.
  std::thread consumer([&] { aus = drain(**enc); });
  ASSERT_TRUE((*enc)->WriteFrame(pattern(64, 32, 1)));
  ASSERT_TRUE((*enc)->WriteFrame(pattern(64, 32, 2)));
  EXPECT_EQ((*enc)->WriteFrame(desktop::NewFrame(1280, 720)).error().message(),
            "codec: frame 1280x720 != encoder 64x32");
  desktop::Frame shortFrame = pattern(64, 32, 3);
  // A 64x32 frame needs 64 * 32 * 4 = 8192 bytes; the size fields still match, so only the length
  // check can reject this one.
  shortFrame.Pix.resize(100);
  EXPECT_EQ((*enc)->WriteFrame(shortFrame).error().message(), "codec: invalid frame");
  // The two rejected frames are not counted, and the input size checked below shows that none of
  // their bytes reached the program.
  EXPECT_EQ((*enc)->Frames(), 2);
  EXPECT_TRUE((*enc)->Close());
  EXPECT_TRUE((*enc)->Close());  // a second close is harmless
  consumer.join();
  EXPECT_EQ((*enc)->WriteFrame(pattern(64, 32, 1)).error().message(), "codec: encoder closed");

  // Two frames of 8192 bytes, 16384 in all.
  EXPECT_EQ(dir.read("input").size(), 2u * 64 * 32 * 4);
  std::string args;
  for (const auto& a : EncoderArgs(64, 32, 30, "libx264")) args += a + "\n";
  EXPECT_EQ(dir.read("args"), args);
  ASSERT_EQ(aus.size(), 2u);
  // The slice keeps its three-byte start code while the parameter sets keep their four-byte ones;
  // grouping joins the units without rewriting them.
  EXPECT_EQ(toHex(aus[0]), "0000000167420000000168ce000001658884");
  EXPECT_EQ(toHex(aus[1]), "00000001419a02");
  EXPECT_EQ((*enc)->Stderr(), "x264 says hi\n");
}

TEST(FFmpegEncoder, EncoderThatFailsAtOnce) {
  TempDir dir;
  const std::string bin = dir.script("ffmpeg", "echo 'Unknown encoder' >&2\nexit 1\n", "err Unknown encoder\nexit 1\n");
  ScopedEnv env("TAVMIR_FFMPEG", bin);
  auto enc = NewFFmpegEncoder(base::Background(), 640, 480, 30, "h264_nvenc");
  ASSERT_TRUE(enc);
  // The write fails or lands in the pipe, depending on when the program
  // ends; either way no access unit comes out.
  (void)(*enc)->WriteFrame(desktop::NewFrame(640, 480));
  // The exit status is reported by Close whether or not the write before it failed.
  EXPECT_EQ((*enc)->Close().error().message(), "process: exit status 1");
  // Draining on this thread cannot block here, because the queue is already closed when Close
  // returns.
  EXPECT_TRUE(drain(**enc).empty());
  EXPECT_EQ((*enc)->Stderr(), "Unknown encoder\n");

  // A program that cannot be started at all.
  ScopedEnv missing("TAVMIR_FFMPEG", dir.file("missing"));
#ifdef _WIN32
  const std::string notFound = base::WinErrorText(ERROR_FILE_NOT_FOUND);
#else
  const std::string notFound = "no such file or directory";
#endif
  // A program that cannot be started is reported by NewFFmpegEncoder itself, so there is no
  // encoder to close.
  EXPECT_EQ(NewFFmpegEncoder(base::Background(), 64, 64, 30, "libx264").error().message(),
            "process: start " + dir.file("missing") + ": " + notFound);
}

TEST(FFmpegEncoder, CancelEndsABlockedWriteAndAbandonedEncoder) {
  TempDir dir;
  // An encoder that never reads its input nor writes output.
  const std::string bin = dir.script("ffmpeg", "exec sleep 1000\n", "sleep 1000000\n");
  // The shell script uses exec so that sleep replaces the shell. Killing the process then ends
  // sleep itself, and no child is left holding the pipes open.
  ScopedEnv env("TAVMIR_FFMPEG", bin);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto enc = NewFFmpegEncoder(ctx, 1920, 1080, 30, "libx264");
  ASSERT_TRUE(enc);
  // The init-capture gives the thread its own copy of cancel; before C++20 a lambda cannot capture
  // a structured binding directly.
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  // The frame is 1920 * 1080 * 4 = 8294400 bytes, far more than a pipe normally buffers, and
  // nothing reads it, so the write waits until the cancel kills the program.
  EXPECT_EQ((*enc)->WriteFrame(desktop::NewFrame(1920, 1080)).error().message(), "process: write: broken pipe");
  canceller.join();
  // Cancelling does not count as closing: this first Close still collects the exit error.
  EXPECT_EQ((*enc)->Close().error().message(), "process: killed");

  // Destroyed without Close while output waits in a full queue nobody
  // takes: the destructor still returns.
  const std::string chatty =
      dir.script("ffmpeg2", "while :; do printf '\\0\\0\\1\\t\\20'; done\n", "spam 0000010910\n");
  // The program repeats 00 00 01 09 10, where \t is 09 and octal 20 is 10 in hex. Type 9 is an
  // access-unit delimiter, so each repetition starts a new access unit and the queue fills
  // quickly.
  ScopedEnv env2("TAVMIR_FFMPEG", chatty);
  auto noisy = NewFFmpegEncoder(base::Background(), 64, 64, 30, "libx264");
  ASSERT_TRUE(noisy);
  // Waiting for a full queue makes sure the destructor meets the hard case, with more output
  // coming and no room for it.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return (*noisy)->Packets().Size() >= kPacketQueue; }, "a full packet queue"));
  // Runs the destructor on this thread, so a reader left stuck on the full queue would show as a
  // test that hangs.
  noisy->reset();
}

TEST(AnnexB, StartCodesAndTypes) {
  EXPECT_EQ(nextStartCode(hex("")), std::string_view::npos);
  EXPECT_EQ(nextStartCode(hex("0000")), std::string_view::npos);
  EXPECT_EQ(nextStartCode(hex("ff 000001")), 1u);
  // The match is the three-byte pattern, so in a four-byte start code it lies one past the leading
  // zero.
  EXPECT_EQ(nextStartCode(hex("00000001 65")), 1u);
  // The search begins at 1, past the start of the first code, so the second one at 4 is found.
  EXPECT_EQ(nextStartCode(hex("000001 65 000001"), 1), 4u);
  EXPECT_EQ(nextStartCode(hex("0302 0000 02 000001")), 5u);
  EXPECT_EQ(nalType(hex("00000001 65 88"), false), 5);
  // The HEVC type is 0x26 >> 1 = 19, while the H.264 line above takes 0x65 & 0x1F = 5.
  EXPECT_EQ(nalType(hex("000001 26 01"), true), 19);
  EXPECT_EQ(nalType(hex("000001"), false), -1);  // no header byte
  EXPECT_EQ(nalType(hex("65 88"), false), -1);   // no start code
}

TEST(AnnexB, ScanningCutsBeforeEveryStartCodeInAnyPieces) {
  const Bytes stream = hex("00000001 0910 | 00000001 6742 | 00000001 68ce | 000001 658884 | 00000001 0910 | 000001 41");
  const std::vector<std::string> want = {"000000010910", "000000016742", "0000000168ce",
                                         "000001658884", "000000010910", "00000141"};
  // Small pieces split start codes across reads, and 64 covers the whole 34-byte stream at once;
  // the units must be the same. The last one, 00000141, has no start code after it and comes out
  // only when the stream ends.
  for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{64}}) {
    std::vector<std::string> got;
    scanNALs(inPieces(stream, piece), [&](ByteView unit) { got.push_back(toHex(unit)); });
    EXPECT_EQ(got, want) << "pieces of " << piece;
  }
}

TEST(AnnexB, AccessUnitsAreWholePictures) {
  // Each case lists the expected access units, each as its NAL units; the
  // stream is all of them back to back.
  struct Case {
    const char* what;
    bool hevc;
    // The byte after a slice header decides the grouping. In H.264, 88 and 9a have the top bit
    // set, so first_mb_in_slice is 0 and a picture starts; 00 has it clear, so the slice continues
    // the picture. HEVC headers are two bytes, so the third byte counts: ac and d0 start a
    // picture, 00 continues it.
    std::vector<std::vector<std::string>> aus;
  } cases[] = {
      {"delimited: delimiter, SPS, PPS and IDR slice make one unit",
       false,
       {{"00000001 0910", "00000001 6742", "00000001 68ce", "000001 658884"}, {"00000001 0910", "00000001 419a"}}},
      {"no delimiters: parameter sets join the slice after them",
       false,
       {{"00000001 6742", "00000001 68ce", "00000001 6588"}, {"00000001 419a"}}},
      {"two slices of one picture stay one unit",
       false,
       {{"00000001 6742", "00000001 68ce", "00000001 6588", "00000001 6500"}, {"00000001 419a", "00000001 4100"}}},
      {"repeated parameter sets and SEI open the next key picture",
       false,
       {{"00000001 6588"},
        {"00000001 419a", "00000001 4100"},
        {"00000001 6742", "00000001 68ce", "00000001 0605", "00000001 6588", "00000001 6500"}}},
      {"end of sequence and filler stay with their picture",
       false,
       {{"00000001 419a", "00000001 0a", "00000001 0cff"}, {"00000001 419a"}}},
      {"a slice too short to read starts a picture", false, {{"00000001 419a"}, {"00000001 41"}}},
      {"hevc: parameter sets, two slice segments, suffix SEI",
       true,
       {{"00000001 4001", "00000001 4201", "00000001 4401", "00000001 4e01", "00000001 2601ac"},
        {"00000001 0201d0", "00000001 020100", "00000001 5001"},
        {"00000001 4001", "00000001 2a01ac"}}},
      {"bytes before the first start code", false, {{"ffff", "00000001 6588"}, {"00000001 419a"}}},
  };
  for (const auto& c : cases) {
    Bytes stream;
    std::vector<std::string> want;
    for (const auto& au : c.aus) {
      std::string joined;
      for (const auto& unit : au) joined += unit;
      Bytes b = hex(joined);
      stream.insert(stream.end(), b.begin(), b.end());
      // Encoding the decoded bytes again removes the blanks, giving the form splitAll returns.
      want.push_back(toHex(b));
    }
    // Pieces of 3 break start codes and headers apart, while 65536 delivers each whole stream in
    // one read.
    for (size_t piece : {size_t{3}, size_t{65536}}) {
      EXPECT_EQ(splitAll(stream, c.hevc, piece), want) << c.what << ", pieces of " << piece;
    }
  }
  // An empty stream must give no access unit at all, not one empty unit.
  EXPECT_TRUE(splitAll({}, false, 10).empty());
}

TEST(AnnexB, KeyframeTest) {
  // Several rows sit on the edges of the HEVC key range 16..21: 0x20 >> 1 = 16 and 0x2a >> 1 = 21
  // are inside, 0x1e >> 1 = 15 and 0x2c >> 1 = 22 outside. The bytes 26 01 appear under two names,
  // because the name alone decides how the header is read. Parameter sets without a slice are not
  // a key unit.
  struct Case {
    std::string au;
    const char* name;
    bool key;
  } cases[] = {
      {"00000001 0910 | 00000001 6742 | 00000001 68ce | 000001 658884", "h264", true},
      {"00000001 419a", "libx264", false},
      {"00000001 6742 | 00000001 68ce", "h264", false},
      {"000001 26 01", "hevc", true},        // IDR_W_RADL (19)
      {"000001 02 01", "hevc", false},       // TRAIL_R (1)
      {"000001 20 01", "libx265", true},     // BLA_W_LP (16)
      {"000001 2a 01", "h265", true},        // CRA (21)
      {"000001 2c 01", "hevc_nvenc", false}, // reserved IRAP (22)
      {"000001 1e 01", "hevc", false},       // 15
      {"000001 26 01", "h264", false},       // read the H.264 way: type 6
      {"000001 65", "h264", true},
      {"0000 01", "h264", false},            // start code without a header byte
      {"", "h264", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsKeyframeAU(hex(c.au), c.name), c.key) << c.au << " " << c.name;
}

TEST(FFmpegEncoder, RealEncodersGiveOneKeyedUnitPerFrameIn420) {
  if (!haveRealFFmpeg()) GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps installs it)";
  ScopedEnv env("TAVMIR_FFMPEG", std::nullopt);
  for (const char* name : {"libx264", "libx265"}) {
    // Large enough for libx264 to cut each picture into one slice per core.
    auto enc = NewFFmpegEncoder(base::Background(), 640, 360, 30, name);
    ASSERT_TRUE(enc) << enc.error().message();
    std::vector<Bytes> aus;
    std::thread consumer([&] { aus = drain(**enc); });
    for (int i = 0; i < 4; i++) ASSERT_TRUE((*enc)->WriteFrame(pattern(640, 360, i)));
    EXPECT_TRUE((*enc)->Close()) << (*enc)->Stderr();
    consumer.join();
    // One unit per frame also shows that slices of a picture are kept together; cutting at each
    // slice would give more than four.
    ASSERT_EQ(aus.size(), 4u) << name;
    EXPECT_TRUE(IsKeyframeAU(aus[0], name)) << name;
    // At 30 frames per second the key interval is 60, so none of these three pictures is due to be
    // a key picture.
    for (size_t i = 1; i < aus.size(); i++) EXPECT_FALSE(IsKeyframeAU(aus[i], name)) << name << " " << i;
    // chromaFormatOfSPS understands only the H.264 layout, so HEVC output is not checked for its
    // chroma format.
    if (!IsHEVC(name)) {
      // The input is RGBA, so 1 (4:2:0) confirms that the output pixel format was applied; -1
      // would mean the first unit carries no SPS.
      EXPECT_EQ(chromaFormatOfSPS(aus[0]), 1);
    }
  }
}
