/*
 * Tests framing, session tags, device IDs and JSON records. The connection tests run a real Conn
 * over memStream, which holds written bytes until they are read back, so one object serves as both
 * ends of the link. Tests can also place raw bytes in its buffer to present headers that
 * Conn::Write would refuse or never finish. The record tests compare encoded text byte for byte,
 * then check what decoding accepts and which errors it reports.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "protocol/device_id.h"
#include "protocol/framed_conn.h"
#include "protocol/records.h"

using namespace tavmir;
using namespace tavmir::protocol;

namespace {

// An in-memory stream: writes append to a buffer, reads consume it; an
// exhausted buffer reads as EOF. Writes are split into small pieces to
// expose interleaving if the caller's lock failed to hold frames together.
class memStream : public base::Stream {
 public:
  // Returns at most n bytes and moves pos on, so written data stays in the buffer and its total
  // size can still be checked after reads. The reads counter goes up only when bytes are
  // delivered, not on EOF.
  Result<size_t> Read(uint8_t* buf, size_t n) override {
    std::lock_guard lock(mu);
    if (pos == data.size()) return MakeError(std::string(kEOF));
    size_t take = std::min(n, data.size() - pos);
    std::memcpy(buf, data.data() + pos, take);
    pos += take;
    reads++;
    return take;
  }
  Status Write(ByteView b) override {
    for (size_t off = 0; off < b.size(); off += 1000) {
      // The lock is taken anew for each piece, so another writer can get in between two pieces.
      // Holding it over the whole loop would hide a missing lock in Conn.
      std::lock_guard lock(mu);
      size_t n = std::min<size_t>(1000, b.size() - off);
      data.insert(data.end(), b.begin() + off, b.begin() + off + n);
      std::this_thread::yield();
    }
    return {};
  }
  void Close() override {}
  void SetReadDeadline(base::Deadline) override {}
  std::string RemoteAddr() const override { return "mem"; }

  std::mutex mu;
  Bytes data;
  size_t pos = 0;
  int reads = 0;
};

// Gives a test both the connection and a look inside its stream. The Conn owns the memStream; mem
// is a plain pointer to the same object, valid as long as conn lives, and must not be deleted. The
// default constructor delegates so that a single allocation reaches both members.
struct Pair {
  memStream* mem;
  Conn conn;
  Pair() : Pair(new memStream) {}
  explicit Pair(memStream* m) : mem(m), conn(std::unique_ptr<base::Stream>(m)) {}
};

}  // namespace

TEST(Conn, EmptyAndMaximalFrames) {
  Pair p;
  ASSERT_TRUE(p.conn.Write(MsgPing, {}));
  Bytes big(MaxFrameSize, 0xab);
  // A different last byte makes a lost or shifted tail show up in the comparison below.
  big.back() = 0xcd;
  ASSERT_TRUE(p.conn.Write(MsgData, big));
  Bytes tooBig(MaxFrameSize + 1);
  EXPECT_EQ(p.conn.Write(MsgData, tooBig).error().message(), "tavmir: frame too large");
  EXPECT_EQ(p.mem->data.size(), 5 + 5 + MaxFrameSize);  // nothing written for the refused frame

  auto f1 = p.conn.Read();
  ASSERT_TRUE(f1);
  EXPECT_EQ(f1->type, MsgPing);
  EXPECT_TRUE(f1->payload.empty());
  // This read takes both paths in Conn::fill. The first stream read brought in 65536 bytes: two
  // 5-byte headers and 65526 payload bytes. The remaining 16711690 bytes are read straight into
  // the payload.
  auto f2 = p.conn.Read();
  ASSERT_TRUE(f2);
  EXPECT_EQ(f2->type, MsgData);
  EXPECT_EQ(f2->payload, big);
  // Both frames have been consumed to the last byte, so the stream ends on a frame boundary and
  // the error is the plain EOF.
  EXPECT_EQ(p.conn.Read().error().message(), "EOF");
}

TEST(Conn, RefusesOversizeHeaderWithoutReadingPayload) {
  // The two lengths are the smallest refused value and the largest a u32 can carry.
  for (uint32_t len : {MaxFrameSize + 1, 0xFFFFFFFFu}) {
    Pair p;
    // Only a header is supplied. Had Read gone on to the payload, the error would be the
    // unexpected EOF instead of the size error.
    p.mem->data = {MsgData, 0, 0, 0, 0};
    base::PutU32(p.mem->data.data() + 1, len);
    EXPECT_EQ(p.conn.Read().error().message(), "tavmir: frame too large") << len;
  }
}

TEST(Conn, SmallFramesShareOneBufferedRead) {
  Pair p;
  for (int i = 0; i < 100; i++) ASSERT_TRUE(p.conn.Write(MsgPong, {}));
  for (int i = 0; i < 100; i++) ASSERT_TRUE(p.conn.Read());
  // A hundred empty frames take 500 bytes, well under ReadBufferSize, so the first header read
  // fetches them all and the later ones are served from the buffer.
  EXPECT_EQ(p.mem->reads, 1);
}

TEST(Conn, TruncatedPayloadIsUnexpectedEOF) {
  Pair p;
  // The header announces 10 payload bytes and 3 follow. Conn::fill copies those 3, asks the stream
  // for more and gets EOF, which Conn::Read turns into the unexpected form.
  p.mem->data = {MsgData, 0, 0, 0, 10, 1, 2, 3};
  EXPECT_EQ(p.conn.Read().error().message(), "unexpected EOF");
}

TEST(Conn, ConcurrentWritersKeepFramesWhole) {
  Pair p;
  // At 1048576 bytes each payload is above the 4096-byte single-write limit, so header and payload
  // go out in separate stream writes, and memStream cuts each payload into 1049 pieces. Without
  // the write mutex these could mix.
  Bytes a(1 << 20, 'a'), b(1 << 20, 'b');
  std::thread ta([&] { ASSERT_TRUE(p.conn.Write(MsgData, a)); });
  std::thread tb([&] { ASSERT_TRUE(p.conn.Write(MsgData, b)); });
  ta.join();
  tb.join();
  // Either thread may win the lock first, so the payloads are compared as a set and not in order.
  std::set<Bytes> got;
  for (int i = 0; i < 2; i++) {
    auto f = p.conn.Read();
    ASSERT_TRUE(f);
    got.insert(f->payload);
  }
  EXPECT_EQ(got, (std::set<Bytes>{a, b}));
}

TEST(Conn, WriteAppFramesClearApplicationMessage) {
  Pair p;
  Bytes key(32, 7);
  ASSERT_TRUE(p.conn.WriteApp(AppKeyOffer, key));
  auto f = p.conn.Read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, MsgData);
  auto app = DecodeApp(f->payload);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->first, AppKeyOffer);
  // The body is a view into f->payload, so it is copied into Bytes for the comparison while f is
  // still alive.
  EXPECT_EQ(Bytes(app->second.begin(), app->second.end()), key);
  EXPECT_EQ(DecodeApp({}).error().message(), "tavmir: empty application frame");
  EXPECT_EQ(EncodeApp(AppChat, AsBytes("x")), (Bytes{AppChat, 'x'}));
}

TEST(SessionData, TagRules) {
  auto enc = EncodeSessionData("abc", AsBytes("frame"));
  // The literal is split because a hex escape takes in every hex digit that follows: joined up,
  // the letters a, b and c would become part of the \x03 escape.
  EXPECT_EQ(AsString(enc), std::string("\x03" "abcframe"));
  auto d = DecodeSessionData(enc);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->tag, "abc");
  EXPECT_EQ(AsString(d->frame), "frame");

  // A single zero byte announces an empty tag and leaves nothing for the frame. That is valid,
  // unlike a payload with no bytes at all.
  Bytes zero{0};
  auto z = DecodeSessionData(zero);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->tag, "");
  EXPECT_TRUE(z->frame.empty());

  // The second input announces a 5-byte tag but has only 2 bytes after the length.
  for (const Bytes& bad : {Bytes{}, Bytes{5, 1, 2}}) {
    EXPECT_EQ(DecodeSessionData(bad).error().message(), "tavmir: malformed session tag");
  }
}

TEST(DeviceID, FormatAndGenerate) {
  EXPECT_EQ(FormatDeviceID("123456789"), "123 456 789");
  EXPECT_EQ(FormatDeviceID("12345"), "12345");
  // Repeated draws check the range: each ID must have nine digits and no leading zero, so a
  // missing offset of 100000000 would very likely show up here.
  for (int i = 0; i < 2000; i++) {
    auto id = NewDeviceID();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 9u);
    ASSERT_NE((*id)[0], '0');
    ASSERT_TRUE(IsDeviceID(*id));
  }
  EXPECT_FALSE(IsDeviceID("012345678"));
  EXPECT_FALSE(IsDeviceID("12345678a"));
}

TEST(Records, ExactEncodings) {
  auto S = [](const Bytes& b) { return std::string(AsString(b)); };
  // Each case pairs an encoder's output with the exact text expected, so key order, left-out
  // defaults and number format are all fixed. Positional initialisers depend on the field order of
  // the record types. Among the cases, 18446744073709551615 is the largest 64-bit value, and
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a token passing through floating
  // point would come out changed.
  struct Case {
    std::string got, want;
  } cases[] = {
      {S(Encode(Hello{.role = "viewer", .version = "0.9.0"})), R"({"role":"viewer","version":"0.9.0"})"},
      {S(Encode(Hello{.role = "agent", .version = "0.9.0", .deviceId = "123456789", .name = "pc"})),
       R"({"role":"agent","version":"0.9.0","deviceId":"123456789","name":"pc"})"},
      {S(Encode(Hello{"agent", "0.9.0", "123456789", "pc", "tok", true})),
       R"({"role":"agent","version":"0.9.0","deviceId":"123456789","name":"pc","token":"tok","unattended":true})"},
      {S(Encode(StreamStart{.monitor = 1, .fps = 12})), R"({"monitor":1,"fps":12,"frames":0})"},
      {S(Encode(StreamStart{0, 30, 5, 2, {"h264", "tiles"}})),
       R"({"monitor":0,"fps":30,"frames":5,"quality":2,"codecs":["h264","tiles"]})"},
      {S(Encode(FileListResp{"/tmp/e", "/tmp", {}})), R"({"path":"/tmp/e","parent":"/tmp","entries":null})"},
      {S(Encode(FileListResp{"/", "/", {{"a", true, 0, 5}}})),
       R"({"path":"/","parent":"/","entries":[{"name":"a","isDir":true,"size":0,"mod":5}]})"},
      {S(Encode(AuthSubmit{})), "{}"},
      {S(Encode(AuthResult{false, "invalid credentials"})), R"({"ok":false,"error":"invalid credentials"})"},
      {S(Encode(InputEvent{.kind = "move", .x = 0.5, .y = 0.25})), R"({"kind":"move","x":0.5,"y":0.25})"},
      {S(Encode(ConnectAck{.sessionId = "s1", .reflectAddr = "1.2.3.4:7444"})),
       R"({"sessionId":"s1","reflectAddr":"1.2.3.4:7444"})"},
      {S(Encode(Candidates{18446744073709551615ULL, {}})), R"({"Token":18446744073709551615,"Addrs":null})"},
      {S(EncodeMonitors({{0, "Display 1", 1920, 1080, true}})),
       R"([{"index":0,"name":"Display 1","width":1920,"height":1080,"primary":true}])"},
      {S(Encode(ChatMessage{"<b>&"})), R"({"text":"\u003cb\u003e\u0026"})"},
      {S(Encode(Registered{"123456789", "042042", 600})), R"({"deviceId":"123456789","code":"042042","codeTtlSec":600})"},
      {S(Encode(ConnectReq{"123456789", ""})), R"({"targetId":"123456789","code":""})"},
      {S(Encode(ConnectAck{"s", "box", "p", "", true})), R"({"sessionId":"s","deviceName":"box","peer":"p","unattended":true})"},
      {S(Encode(ErrorMsg{"not_found", "device is not online"})), R"({"code":"not_found","message":"device is not online"})"},
      {S(Encode(AuthRequired{true, false})), R"({"password":true,"totp":false})"},
      {S(Encode(AuthSubmit{"pw", "123456"})), R"({"password":"pw","totp":"123456"})"},
      {S(Encode(AuthResult{true, ""})), R"({"ok":true})"},
      {S(Encode(AppError{"no such file"})), R"({"message":"no such file"})"},
      {S(Encode(FileListReq{""})), R"({"path":""})"},
      {S(Encode(FileGetReq{"/a b"})), R"({"path":"/a b"})"},
      {S(Encode(FileMeta{"a.bin", 150000})), R"({"name":"a.bin","size":150000})"},
      {S(Encode(FilePutReq{"/x/y", 0})), R"({"path":"/x/y","size":0})"},
      {S(Encode(StreamInfo{"tiles", false})), R"({"codec":"tiles"})"},
      {S(Encode(StreamInfo{"h264", true})), R"({"codec":"h264","directMedia":true})"},
      {S(Encode(Cursor{-3, 7, false})), R"({"x":-3,"y":7,"visible":false})"},
      {S(Encode(InputSupport{false, "view-only: control not permitted by the host"})),
       R"({"supported":false,"reason":"view-only: control not permitted by the host"})"},
      {S(Encode(InputSupport{true, ""})), R"({"supported":true})"},
      {S(Encode(InputEvent{.kind = "button", .button = 1, .down = true})), R"({"kind":"button","button":1,"down":true})"},
      {S(Encode(InputEvent{.kind = "scroll", .dx = -1, .dy = 2})), R"({"kind":"scroll","dx":-1,"dy":2})"},
      {S(Encode(InputEvent{.kind = "key", .vk = 65})), R"({"kind":"key","vk":65})"},
      {S(Encode(InputEvent{.kind = "text", .text = "hi"})), R"({"kind":"text","text":"hi"})"},
      {S(Encode(InputEvent{.kind = "move", .monitor = 1, .x = 1, .y = 0.125})), R"({"kind":"move","monitor":1,"x":1.0,"y":0.125})"},
      {S(Encode(ClipData{true, ""})), R"({"available":true,"text":""})"},
      {S(Encode(ClipSet{"t"})), R"({"text":"t"})"},
      {S(Encode(ClipAck{false, "clipboard busy"})), R"({"ok":false,"error":"clipboard busy"})"},
      {S(Encode(AudioFormat{48000, 2})), R"({"sampleRate":48000,"channels":2})"},
      {S(Encode(PrivacySet{true, false})), R"({"blank":true,"blockInput":false})"},
      {S(Encode(Candidates{9007199254740993ULL, {"1.2.3.4:5", "[::1]:6"}})),
       R"({"Token":9007199254740993,"Addrs":["1.2.3.4:5","[::1]:6"]})"},
      {S(EncodeMonitors({})), "null"},
  };
  // EXPECT, unlike ASSERT, carries on after a mismatch, so one run reports every case that
  // differs.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Records, KeyAuthBase64RoundTrip) {
  KeyAuth ka{Bytes(32, 1), Bytes(32, 2), Bytes(64, 3)};
  auto enc = Encode(ka);
  auto j = std::string(AsString(enc));
  // 32 bytes are ten groups of three and two left over, so the text is 44 characters long and ends
  // in one padding sign.
  EXPECT_NE(j.find(R"("eph":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=")"), std::string::npos);
  auto back = DecodeAs<KeyAuth>(enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->eph, ka.eph);
  EXPECT_EQ(back->id, ka.id);
  EXPECT_EQ(back->sig, ka.sig);
  EXPECT_EQ(back->sig.size(), 64u);
}

TEST(Records, TolerantDecoding) {
  // The unknown key "future" holds a nested object and is skipped, so a newer peer can add fields
  // without breaking this decoder.
  auto ack = DecodeAs<ConnectAck>(AsBytes(R"({"sessionId":"abc","future":{"x":1},"unattended":true})"));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->sessionId, "abc");
  EXPECT_TRUE(ack->unattended);

  // A null list decodes as empty, matching what the encoder writes for no entries, and the missing
  // "parent" gives an empty string.
  auto list = DecodeAs<FileListResp>(AsBytes(R"({"path":"/x","entries":null})"));
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->entries.empty());
  EXPECT_EQ(list->parent, "");

  auto cand = DecodeAs<Candidates>(AsBytes(R"({"Token":9007199254740993,"Addrs":["1.2.3.4:5","[::1]:6"]})"));
  ASSERT_TRUE(cand);
  EXPECT_EQ(cand->Token, 9007199254740993ULL);
  EXPECT_EQ(cand->Addrs.size(), 2u);

  // The first two inputs fail in a field reader, and the message names the JSON kind, the field
  // and the wanted type. The third is refused before any field is read, because the top level must
  // be an object.
  struct Bad {
    const char* json;
    const char* err;
  } bad[] = {
      {R"({"fps":"12"})", "json: cannot unmarshal string into field fps of type int64"},
      {R"({"codecs":"h264"})", "json: cannot unmarshal string into field codecs of type []string"},
      {R"([1,2])", "json: cannot unmarshal array into object"},
  };
  for (const auto& b : bad) {
    auto r = DecodeAs<StreamStart>(AsBytes(b.json));
    ASSERT_FALSE(r) << b.json;
    EXPECT_EQ(r.error().message(), b.err);
  }
  EXPECT_FALSE(DecodeAs<StreamStart>(AsBytes("not json")));
  EXPECT_FALSE(DecodeAs<KeyAuth>(AsBytes(R"({"eph":"AQ"})")));  // unpadded base64

  std::vector<MonitorInfo> mons;
  ASSERT_TRUE(DecodeMonitors(AsBytes("null"), mons));
  EXPECT_TRUE(mons.empty());
}
