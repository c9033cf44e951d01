// Streaming to the browser: the hand-over objects, "/stream", "/tiles" and
// "/h26x".
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "codec/tile_codec.h"
#include "webui/app_harness.h"
#include "webui/internal.h"
#include "webui/jpeg.h"
#include "webui/pages.h"

using namespace tavmir;
using namespace tavmir::webui;
using namespace tavmir::webui::testing;
using namespace std::chrono_literals;

namespace {

// rawAnswer reads a streaming answer over a plain socket: the status, the
// headers and the body's chunks as they come.
class rawAnswer {
 public:
  rawAnswer(int port, const std::string& path, const std::string& extraHeaders = "") {
    auto s = base::DialTCP("127.0.0.1:" + std::to_string(port), base::Background());
    EXPECT_TRUE(s);
    s_ = std::move(*s);
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + TokenLine + extraHeaders + "\r\n";
    EXPECT_TRUE(s_->Write(AsBytes(req)));
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!more()) return;
      head += buf_;
      buf_.clear();
    }
    size_t end = head.find("\r\n\r\n");
    buf_ = head.substr(end + 4);
    head.resize(end);
    status = std::stoi(head.substr(9, 3));
    headers = head;
  }

  // header returns the value of one header (exact name).
  std::string header(const std::string& name) {
    auto p = headers.find("\r\n" + name + ": ");
    if (p == std::string::npos) return "";
    p += name.size() + 4;
    return headers.substr(p, headers.find("\r\n", p) - p);
  }

  // body reads decoded body bytes until n are there, the body ends, or the
  // timeout passes; ended tells whether the final chunk came.
  std::string body(size_t n, std::chrono::milliseconds timeout = 5s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (decoded_.size() < n && !ended) {
      if (!decodeChunk(until)) break;
    }
    size_t k = std::min(n, decoded_.size());
    std::string out = decoded_.substr(0, k);
    decoded_.erase(0, k);
    return out;
  }

  // nextJpeg reads one multipart part and returns its JPEG, or "" when the
  // body ended or the timeout passed. Each part ends with the delimiter of
  // the next one; the first also begins with one.
  std::string nextJpeg(std::chrono::milliseconds timeout = 5s) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      std::string b = body(1, timeout);
      if (b.empty()) return "";
      head += b;
    }
    if (parts_++ == 0) {
      EXPECT_EQ(head.rfind("--tavmirframe\r\n", 0), 0u) << head;
      head.erase(0, 15);
    }
    EXPECT_EQ(head.rfind("Content-Type: image/jpeg\r\nContent-Length: ", 0), 0u) << head;
    size_t len = std::stoul(head.substr(head.find("Content-Length: ") + 16));
    std::string jpeg = body(len, timeout);
    EXPECT_EQ(body(17, timeout), "\r\n--tavmirframe\r\n");
    return jpeg;
  }

  // closedByServer waits for the connection's end.
  bool closedByServer(std::chrono::milliseconds timeout = 5s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      s_->SetReadDeadline(until);
      uint8_t b[4096];
      auto r = s_->Read(b, sizeof b);
      if (!r) return !r.error().Is(kTimeout);
    }
    return false;
  }

  void close() { s_->Close(); }

  int status = 0;
  std::string headers;
  bool ended = false;  // the final chunk arrived

 private:
  bool more(std::chrono::steady_clock::time_point until = std::chrono::steady_clock::now() + 5s) {
    uint8_t b[65536];
    s_->SetReadDeadline(until);
    auto r = s_->Read(b, sizeof b);
    if (!r) return false;
    buf_.append(reinterpret_cast<char*>(b), *r);
    return true;
  }
  bool decodeChunk(std::chrono::steady_clock::time_point until) {
    while (buf_.find("\r\n") == std::string::npos)
      if (!more(until)) return false;
    size_t size = std::stoul(buf_.substr(0, buf_.find("\r\n")), nullptr, 16);
    size_t start = buf_.find("\r\n") + 2;
    while (buf_.size() < start + size + 2)
      if (!more(until)) return false;
    decoded_ += buf_.substr(start, size);
    buf_.erase(0, start + size + 2);
    if (size == 0) ended = true;
    return true;
  }

  std::unique_ptr<base::TcpStream> s_;
  std::string buf_;      // raw bytes not yet decoded
  std::string decoded_;  // body bytes not yet taken
  int parts_ = 0;
};

// centre decodes a JPEG and returns the RGB of its centre pixel.
std::array<int, 3> centre(const std::string& jpeg) {
  tjhandle h = tjInitDecompress();
  int w = 0, ht = 0, ss = 0, cs = 0;
  auto* src = reinterpret_cast<const unsigned char*>(jpeg.data());
  EXPECT_EQ(tjDecompressHeader3(h, src, jpeg.size(), &w, &ht, &ss, &cs), 0);
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * ht * 3);
  EXPECT_EQ(tjDecompress2(h, src, jpeg.size(), rgb.data(), w, 0, ht, TJPF_RGB, 0), 0);
  tjDestroy(h);
  size_t p = (static_cast<size_t>(ht / 2) * w + w / 2) * 3;
  return {rgb[p], rgb[p + 1], rgb[p + 2]};
}

bool closeTo(std::array<int, 3> got, std::array<int, 3> want) {
  for (int i = 0; i < 3; i++)
    if (std::abs(got[i] - want[i]) > 6) return false;
  return true;
}

frameHub::Jpeg jpegOf(const std::string& s) { return std::make_shared<const Bytes>(s.begin(), s.end()); }

}  // namespace

TEST(FrameHub, NewestFrameClosedAndCancelled) {
  frameHub hub;
  auto r = hub.wait(base::Background(), 0, 20ms);
  EXPECT_FALSE(r.done);
  EXPECT_EQ(r.jpeg, nullptr);

  hub.set(jpegOf("a"));
  hub.set(jpegOf("b"));
  r = hub.wait(base::Background(), 0, 1s);
  ASSERT_NE(r.jpeg, nullptr);
  EXPECT_EQ(AsString(*r.jpeg), "b");  // a slow client skips "a"
  EXPECT_EQ(r.gen, 2u);
  EXPECT_EQ(hub.wait(base::Background(), 2, 20ms).jpeg, nullptr);  // never the same generation twice

  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread later([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  EXPECT_TRUE(hub.wait(ctx, 2, 5s).done);
  later.join();

  hub.set(jpegOf("c"));
  hub.close();
  EXPECT_TRUE(hub.wait(base::Background(), 2, 1s).done);  // the end wins over a new frame
}

TEST(AuStream, FullQueueDropsUpToTheNextKeyAndReplacementEndsTheOld) {
  auStream a;
  a.setCodec("h264");
  a.feed(Bytes{0, 0, 1, 0x65});  // no subscriber: dropped
  auto first = a.subscribe();
  const Bytes key{0, 0, 1, 0x65, 1}, delta{0, 0, 1, 0x41, 2};
  for (size_t i = 0; i < kAUQueue; i++) a.feed(i == 0 ? key : delta);
  a.feed(delta);  // the queue is full: dropped, and so is every delta after it
  for (size_t i = 0; i < kAUQueue; i++) ASSERT_TRUE(first->q.TryRecv());
  a.feed(delta);
  EXPECT_FALSE(first->q.TryRecv());
  a.feed(key);
  a.feed(delta);
  auto m = first->q.TryRecv();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->key);
  EXPECT_FALSE(first->q.TryRecv()->key);

  auto second = a.subscribe();
  EXPECT_TRUE(first->q.Closed());
  a.feed(key);
  EXPECT_TRUE(second->q.TryRecv());
  a.close();
  EXPECT_TRUE(second->q.Closed());
  EXPECT_TRUE(a.subscribe()->q.Closed());  // the stream has ended
}

TEST(StreamRoute, TwoBrowsersGetTheNewestFrames) {
  scriptedHost host;
  appHarness app(host, {.Quality = 30, .Scale = 2});
  auto cl = app.client();
  EXPECT_EQ(cl.Get("/stream")->status, 409);
  EXPECT_EQ(cl.Get("/stream")->body, "not connected\n");
  ASSERT_EQ(app.connect()->status, 204);
  ASSERT_TRUE(host.waitStreaming(true));
  // The JPEG quality stays here; the downscale travels in the request.
  auto starts = host.streamStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].quality, 2);
  EXPECT_EQ(starts[0].fps, 12);
  EXPECT_EQ(starts[0].frames, 0);
  EXPECT_EQ(app.srv->getMode(), "tiles");

  rawAnswer a(app.port, "/stream"), b(app.port, "/stream");
  for (auto* r : {&a, &b}) {
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), "multipart/x-mixed-replace; boundary=tavmirframe");
    EXPECT_EQ(r->header("Cache-Control"), "no-cache");
  }
  auto red = solidFrame(64, 48, 255, 0, 0);
  host.sendFrame(red);
  std::string ja = a.nextJpeg(), jb = b.nextJpeg();
  EXPECT_EQ(ja, jb);
  EXPECT_EQ(ja, AsString(*encodeJPEG(red, 30)));
  EXPECT_TRUE(closeTo(centre(ja), {255, 0, 0}));
  // No newer frame: the newest goes out once more (a browser shows a part
  // only when the next one has arrived), and then nothing.
  EXPECT_EQ(a.nextJpeg(), ja);
  EXPECT_EQ(a.nextJpeg(400ms), "");

  // Frames set faster than an answer sends may be skipped: each browser
  // ends on the newest one, sent once more, and then gets nothing.
  host.sendFrame(solidFrame(64, 48, 0, 255, 0));
  host.sendFrame(solidFrame(64, 48, 0, 0, 255));
  for (auto* r : {&a, &b}) {
    std::vector<std::string> parts;
    for (;;) {
      std::string j = r->nextJpeg(parts.empty() ? 5s : 400ms);
      if (j.empty()) break;
      parts.push_back(j);
    }
    ASSERT_GE(parts.size(), 2u);
    EXPECT_EQ(parts[parts.size() - 1], parts[parts.size() - 2]);
    EXPECT_TRUE(closeTo(centre(parts.back()), {0, 0, 255}));
    for (const auto& p : parts) {
      auto c = centre(p);
      EXPECT_TRUE(closeTo(c, {255, 0, 0}) || closeTo(c, {0, 255, 0}) || closeTo(c, {0, 0, 255}));
    }
  }
}

TEST(StreamRoute, EndedStreamEndsEveryAnswer) {
  scriptedHost host;
  appHarness app(host);
  ASSERT_EQ(app.connect()->status, 204);
  ASSERT_TRUE(host.waitStreaming(true));
  rawAnswer a(app.port, "/stream");
  host.sendFrame(solidFrame(32, 32, 9, 9, 9));
  std::string first = a.nextJpeg();
  EXPECT_FALSE(first.empty());
  host.send(protocol::AppStreamEnd, {});
  std::string next = a.nextJpeg();  // the picture sent once more may come first
  if (!next.empty()) {
    EXPECT_EQ(next, first);
    EXPECT_EQ(a.nextJpeg(), "");
  }
  EXPECT_TRUE(a.ended);
  // Until a new stream starts, "/stream" answers at once with no picture.
  rawAnswer later(app.port, "/stream");
  EXPECT_EQ(later.status, 200);
  EXPECT_EQ(later.body(1), "");
  EXPECT_TRUE(later.ended);
}

TEST(StreamRoute, GoneClientEndsItsAnswerOnAnIdleScreen) {
  scriptedHost host;
  appHarness app(host);
  ASSERT_EQ(app.connect()->status, 204);
  rawAnswer a(app.port, "/stream");
  ASSERT_EQ(a.status, 200);
  for (int i = 0; i < 500 && app.srv->OpenStreams() == 0; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(app.srv->OpenStreams(), 1u);
  a.close();  // no frame comes: nothing is written that could fail
  auto until = std::chrono::steady_clock::now() + 1s;
  while (app.srv->OpenStreams() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(app.srv->OpenStreams(), 0u);
}

TEST(StreamRoute, AtMostEightStreamAnswersTheOldestEnds) {
  scriptedHost host;
  appHarness app(host);
  ASSERT_EQ(app.connect()->status, 204);
  std::vector<std::unique_ptr<rawAnswer>> answers;
  for (size_t i = 0; i < 8; i++) {  // one at a time, so that their age is known
    answers.push_back(std::make_unique<rawAnswer>(app.port, "/stream"));
    auto until = std::chrono::steady_clock::now() + 5s;
    while (app.srv->OpenStreams() != i + 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  }
  rawAnswer ninth(app.port, "/stream");
  EXPECT_EQ(answers[0]->body(1), "");
  EXPECT_TRUE(answers[0]->ended);
  host.sendFrame(solidFrame(16, 16, 1, 2, 3));
  EXPECT_FALSE(ninth.nextJpeg().empty());
  EXPECT_FALSE(answers[7]->nextJpeg().empty());
  EXPECT_EQ(app.srv->OpenStreams(), 8u);
}

// nextTilePacket reads one "/tiles" record: the codec byte and the packet.
std::pair<int, std::string> nextTilePacket(rawAnswer& r, std::chrono::milliseconds timeout = 5s) {
  std::string head = r.body(5, timeout);
  if (head.size() < 5) return {0, ""};
  const size_t n = base::GetU32(reinterpret_cast<const uint8_t*>(head.data()));
  return {static_cast<uint8_t>(head[4]), r.body(n, timeout)};
}

// The page's lossless route: the host's packets unchanged, each answer
// starting at a key frame (a late one asks for it by a stream restart), and
// no JPEG made while only this route reads; a "/stream" answer opened then
// gets a fresh picture the same way.
TEST(TilesRoute, PacketsPassUnchangedFromAKeyFrameAndJpegsOnlyWhenWatched) {
  scriptedHost host;
  appHarness app(host);
  EXPECT_EQ(app.client().Get("/tiles")->status, 409);
  ASSERT_EQ(app.connect()->status, 204);
  ASSERT_TRUE(host.waitStreaming(true));
  rawAnswer a(app.port, "/tiles");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "application/octet-stream");

  codec::tileEncoder enc;
  auto key = enc.Encode(solidFrame(64, 48, 255, 0, 0));
  auto delta = enc.Encode(solidFrame(64, 48, 0, 255, 0));
  ASSERT_TRUE(key && delta);
  ASSERT_EQ((*key)[5], 1) << "the first packet is a key frame";
  ASSERT_EQ((*delta)[5], 0);
  host.send(protocol::AppFrame, *key);
  EXPECT_EQ(nextTilePacket(a), std::make_pair(1, std::string(AsString(*key))));
  host.send(protocol::AppFrame, *delta);
  EXPECT_EQ(nextTilePacket(a), std::make_pair(1, std::string(AsString(*delta))));
  EXPECT_EQ(host.streamStarts().size(), 1u) << "an answer there from the start needs no restart";
  enc.Reset();
  auto keyAgain = enc.Encode(solidFrame(64, 48, 255, 0, 0));
  host.send(protocol::AppFrame, *keyAgain);
  EXPECT_EQ(nextTilePacket(a), std::make_pair(1, std::string(AsString(*keyAgain))));

  // A second answer after packets went by, the last a key frame (the
  // screen then still: no packet follows by itself): the stream restarts for a key frame, and
  // that answer skips what comes before one.
  rawAnswer b(app.port, "/tiles");
  ASSERT_TRUE(host.waitStarts(2)) << "no restart for the late answer";
  ASSERT_TRUE(host.waitStreaming(true));
  auto delta2 = enc.Encode(solidFrame(64, 48, 0, 0, 255));
  enc.Reset();
  auto key2 = enc.Encode(solidFrame(64, 48, 9, 9, 9));
  host.send(protocol::AppFrame, *delta2);
  host.send(protocol::AppFrame, *key2);
  EXPECT_EQ(nextTilePacket(a), std::make_pair(1, std::string(AsString(*delta2))));
  EXPECT_EQ(nextTilePacket(a), std::make_pair(1, std::string(AsString(*key2))));
  EXPECT_EQ(nextTilePacket(b), std::make_pair(1, std::string(AsString(*key2)))) << "the late answer must start at the key frame";

  // Frames went by with no "/stream" answer, so no JPEG was made: one that
  // opens now gets a fresh picture through another restart.
  rawAnswer j(app.port, "/stream");
  ASSERT_TRUE(host.waitStarts(3)) << "no restart for the JPEG answer";
  ASSERT_TRUE(host.waitStreaming(true));
  host.sendFrame(solidFrame(64, 48, 255, 255, 255));
  std::string jpeg = j.nextJpeg();
  EXPECT_TRUE(closeTo(centre(jpeg), {255, 255, 255}));
}

// The page's stream settings: read, refused when wrong, and a change
// restarts the stream in place with the new request.
TEST(ViewRoute, SettingsAreCheckedAndAChangeRestartsTheStream) {
  scriptedHost host;
  appHarness app(host, {.FPS = 12});
  auto cl = app.client();
  EXPECT_EQ(cl.Get("/view")->body,
            "{\"fps\":12,\"scale\":0,\"monitor\":0,\"codec\":\"tiles\",\"using\":\"\",\"monitors\":[]}\n");
  ASSERT_EQ(app.connect()->status, 204);
  ASSERT_TRUE(host.waitStreaming(true));
  codec::tileEncoder enc;
  host.send(protocol::AppFrame, *enc.Encode(solidFrame(16, 16, 1, 2, 3)));
  for (int i = 0; i < 100 && cl.Get("/view")->body.find("\"using\":\"tiles\"") == std::string::npos; i++) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(cl.Get("/view")->body,
            "{\"fps\":12,\"scale\":0,\"monitor\":0,\"codec\":\"tiles\",\"using\":\"tiles\",\"monitors\":["
            "{\"index\":0,\"name\":\"Display 1\",\"width\":800,\"height\":600},"
            "{\"index\":1,\"name\":\"Display 2\",\"width\":1024,\"height\":768}]}\n");

  struct refusal {
    httplib::Params form;
    std::string text;
  };
  for (const auto& r : std::vector<refusal>{
           {{{"fps", "0"}}, "fps must be 1 to 60"},
           {{{"fps", "61"}}, "fps must be 1 to 60"},
           {{{"fps", "12x"}}, "fps must be 1 to 60"},
           {{{"scale", "3"}}, "scale must be 0, 1, 2 or 4"},
           {{{"scale", "-1"}}, "scale must be 0, 1, 2 or 4"},
           {{{"codec", "vp9"}}, "codec must be tiles, h264 or hevc"},
           {{{"monitor", "2"}}, "no such monitor"},
           {{{"monitor", "x"}}, "no such monitor"},
       }) {
    auto res = cl.Post("/view", r.form);
    EXPECT_EQ(res->status, 400) << r.text;
    EXPECT_EQ(res->body, r.text + "\n");
  }
  EXPECT_EQ(host.streamStarts().size(), 1u) << "a refused change must not restart the stream";

  auto res = cl.Post("/view", httplib::Params{{"fps", "30"}, {"scale", "2"}});
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.rfind("{\"fps\":30,\"scale\":2,\"monitor\":0,\"codec\":\"tiles\"", 0), 0u) << res->body;
  ASSERT_TRUE(host.waitStarts(2)) << "the change did not restart the stream";
  auto starts = host.streamStarts();
  EXPECT_EQ(starts.back().fps, 30);
  EXPECT_EQ(starts.back().quality, 2);
  EXPECT_EQ(app.srv->getMode(), "tiles");

  // Another monitor: the stream and the input go there.
  res = cl.Post("/view", httplib::Params{{"monitor", "1"}});
  EXPECT_EQ(res->status, 200);
  ASSERT_TRUE(host.waitStarts(3)) << "the monitor change did not restart the stream";
  EXPECT_EQ(host.streamStarts().back().monitor, 1);
  EXPECT_EQ(host.streamStarts().back().fps, 30);
}

TEST(H26xRoute, NotStreamingH26x) {
  scriptedHost host;
  appHarness app(host);
  auto cl = app.client();
  EXPECT_EQ(cl.Get("/h26x")->status, 409);
  ASSERT_EQ(app.connect()->status, 204);
  auto r = cl.Get("/h26x");
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(r->body, "not streaming h26x\n");
  // The tile path never asks for hardware video.
  ASSERT_TRUE(host.waitStreaming(true));
  ASSERT_EQ(host.streamStarts().size(), 1u);
  EXPECT_EQ(host.streamStarts()[0].codecs, (std::vector<std::string>{"tiles2", "tiles"}));
}

TEST(H26xRoute, CodecHeaderAndFraming) {
  struct tc {
    std::string pref, hostCodec;
    std::vector<std::string> offer;
    std::string xcodec;
  };
  std::vector<tc> cases = {
      {"hevc", "hevc", {"hevc"}, "hev1.1.6.L153.B0"},
      {"h264", "h264", {"h264"}, "avc1.640033"},
      {"any", "h265", {"hevc", "h264"}, "hev1.1.6.L153.B0"},
  };
  for (const auto& c : cases) {
    scriptedHost host({.streamCodec = c.hostCodec});
    appHarness app(host, {.Codec = c.pref});
    ASSERT_EQ(app.connect()->status, 204) << c.pref;
    ASSERT_EQ(app.srv->getMode(), "h26x") << c.pref;
    EXPECT_EQ(host.streamStarts()[0].codecs, c.offer);
    EXPECT_TRUE(app.logs.Contains("streaming " + c.hostCodec + " to the browser (WebCodecs)"));
    auto page = app.client().Get("/");
    EXPECT_EQ(page->body, *fillTemplate(h26xViewerPage(), "box", 0));

    rawAnswer r(app.port, "/h26x");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("X-Codec"), c.xcodec) << c.pref;
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    ASSERT_TRUE([&] {
      for (int i = 0; i < 500 && app.srv->OpenStreams() == 0; i++) std::this_thread::sleep_for(10ms);
      return app.srv->OpenStreams() == 1;
    }());
    Bytes key = c.hostCodec == "h264" ? Bytes{0, 0, 0, 1, 0x65, 7} : Bytes{0, 0, 0, 1, 0x26, 1, 7};
    Bytes delta = c.hostCodec == "h264" ? Bytes{0, 0, 1, 0x41} : Bytes{0, 0, 1, 0x02, 1};
    host.send(protocol::AppFrame, key);
    host.send(protocol::AppFrame, delta);
    std::string want;
    for (const auto& [unit, flag] : {std::pair{key, 1}, std::pair{delta, 0}}) {
      want += std::string{0, 0, 0, static_cast<char>(unit.size()), static_cast<char>(flag)};
      want += std::string(AsString(unit));
    }
    EXPECT_EQ(r.body(want.size()), want) << c.pref;

    // A second answer takes the units over; the first one ends.
    rawAnswer second(app.port, "/h26x");
    EXPECT_EQ(r.body(1), "");
    EXPECT_TRUE(r.ended);
    host.send(protocol::AppFrame, key);
    EXPECT_EQ(second.body(5 + key.size()).size(), 5 + key.size());
  }
}

TEST(H26xRoute, HostWithoutHardwareVideo) {
  scriptedHost host({.streamCodec = "tiles"});
  appHarness app(host, {.Codec = "h264"});
  ASSERT_EQ(app.connect()->status, 204);
  EXPECT_EQ(app.srv->getMode(), "nohw");
  EXPECT_TRUE(app.logs.Contains("target has no hardware codec; restart without --codec for the tile viewer"));
  // The tile stream nobody reads is stopped.
  EXPECT_TRUE(host.waitFor(protocol::AppStreamStop));
  auto cl = app.client();
  EXPECT_EQ(cl.Get("/")->body, noHardwarePage());
  EXPECT_EQ(cl.Get("/h26x")->status, 409);
}

TEST(H26xRoute, SilentHostIsNotReportedAsHavingNoHardware) {
  scriptedHost host;  // names no codec at all
  appHarness app(host, {.Codec = "hevc"});
  ASSERT_EQ(app.connect()->status, 204);
  EXPECT_EQ(app.srv->getMode(), "");
  EXPECT_FALSE(app.logs.Contains("target has no hardware codec"));
  EXPECT_TRUE(app.logs.Contains("the host named no stream codec within 6 s"));
}

TEST(Jpeg, EncodesBaselineAndRefusesBadFrames) {
  auto f = solidFrame(33, 17, 10, 200, 90);
  auto j = encodeJPEG(f, 250);  // clamped to 100
  ASSERT_TRUE(j);
  std::string s(AsString(*j));
  EXPECT_EQ(s.substr(0, 2), "\xff\xd8");
  EXPECT_NE(s.find("\xff\xc0"), std::string::npos);  // baseline frame header
  EXPECT_TRUE(closeTo(centre(s), {10, 200, 90}));

  desktop::Frame empty;
  EXPECT_EQ(encodeJPEG(empty, 70).error().message(), "webui: bad frame");
  auto shortBuf = solidFrame(8, 8, 0, 0, 0);
  shortBuf.Pix.resize(100);
  EXPECT_EQ(encodeJPEG(shortBuf, 70).error().message(), "webui: bad frame");
}
