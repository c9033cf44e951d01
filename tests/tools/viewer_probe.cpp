// A command-line viewer for system tests: connects to a host through the
// relay and runs one operation, printing one line per result.
//
//   viewer_probe -server A -pin P -id ID -code C [-password PW] [-totp T]
//                [-known-peers FILE] put LOCAL REMOTE [BYTES_PER_SECOND]
//   ... monitors | ls PATH | chat TEXT
//   ... privacy BLANK BLOCK   (0 or 1 each; then stays connected until the
//                              session ends or the probe is killed)
//   ... check-rects MONITOR   one frame of MONITOR at full size, compared
//                             with the lines "rect X Y W H RRGGBB" read from
//                             standard input (X, Y in the monitor's pixels):
//                             "rects match N" or the first mismatch
//   ... idle MONITOR SECONDS  streams MONITOR at 10 fps for SECONDS and
//                             reports "frames N" (frames that reached it)
//   ... input EVENT...        injects the events in order, then leaves:
//                             move:MON:X:Y (fractions), button:B:0|1,
//                             key:VK:0|1, scroll:DX:DY, text:TEXT, sleep:MS
//   ... clip-get | clip-set TEXT   the host's clipboard: "clip: TEXT",
//                             "clip unavailable", "clip set" or
//                             "clip set failed: ERROR"
//   ... h264 FRAMES           a raw stream of monitor 0 offering only
//                             "h264", FRAMES access units: "h264 N units,
//                             codec C, K keyed, first keyed F" (F: 1 when
//                             the first unit holds an IDR slice)
//   ... audio SECONDS         asks for the host's sound while a stream runs
//                             for SECONDS, then reports "audio RATE Hz,
//                             N samples, amplitude A, peak F Hz" (F: the
//                             median of the strongest whole frequency of
//                             each loud second) or "audio: nothing" when
//                             none came
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "audio/pulse_test_server.h"
#include "base/flags.h"
#include "viewer/viewer.h"

using namespace tavmir;

namespace {

// waitFor reads messages until one of type t arrives (others are dropped).
Result<secure::Message> waitFor(viewer::Session& s, protocol::AppType t) {
  for (;;) {
    auto m = s.nextApp();
    if (!m) return m;
    if (m->type == t) return m;
  }
}

std::vector<std::string> split(const std::string& s, char sep, size_t max) {
  std::vector<std::string> out;
  size_t at = 0;
  while (out.size() + 1 < max) {
    size_t next = s.find(sep, at);
    if (next == std::string::npos) break;
    out.push_back(s.substr(at, next - at));
    at = next + 1;
  }
  out.push_back(s.substr(at));
  return out;
}

// checkRects compares one frame with the rectangles read from in.
int checkRects(viewer::Session& s, int monitor, std::istream& in) {
  struct rect {
    int x, y, w, h;
    unsigned rgb;
  };
  std::vector<rect> rects;
  for (std::string line; std::getline(in, line);) {
    rect r{};
    if (std::sscanf(line.c_str(), "rect %d %d %d %d %x", &r.x, &r.y, &r.w, &r.h, &r.rgb) == 5) rects.push_back(r);
  }
  int rc = 1;
  auto res = s.Stream(monitor, 5, 1, 1, [&](int64_t, const desktop::Frame& f) -> Status {
    for (const auto& r : rects) {
      for (int y = r.y; y < r.y + r.h; y++) {
        for (int x = r.x; x < r.x + r.w; x++) {
          if (x < 0 || y < 0 || x >= f.Width || y >= f.Height) {
            std::printf("rect %d %d %d %d outside the %dx%d frame\n", r.x, r.y, r.w, r.h, f.Width, f.Height);
            return OK();
          }
          const uint8_t* p = f.Row(y) + static_cast<size_t>(x) * 4;
          const unsigned got = (unsigned{p[0]} << 16) | (unsigned{p[1]} << 8) | p[2];
          if (got != r.rgb || p[3] != 255) {
            std::printf("mismatch at %d,%d: got %06X alpha %u, want %06X\n", x, y, got, p[3], r.rgb);
            return OK();
          }
        }
      }
    }
    std::printf("rects match %zu\n", rects.size());
    rc = 0;
    return OK();
  });
  if (!res.status) {
    std::printf("stream failed: %s\n", res.status.error().what());
    return 1;
  }
  return rc;
}

int idle(viewer::Session& s, int monitor, int seconds) {
  std::atomic<int64_t> frames{0};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    (void)s.StopStream();
  });
  auto res = s.Stream(monitor, 10, 0, 1, [&](int64_t, const desktop::Frame&) -> Status {
    frames++;
    return OK();
  });
  stopper.join();
  if (!res.status) {
    std::printf("stream failed: %s\n", res.status.error().what());
    return 1;
  }
  std::printf("frames %lld\n", static_cast<long long>(frames.load()));
  return 0;
}

int audioCheck(viewer::Session& s, int seconds) {
  std::mutex mu;
  std::vector<int16_t> heard;
  s.OnAudio = [&](const std::vector<int16_t>& pcm) {
    std::lock_guard lock(mu);
    heard.insert(heard.end(), pcm.begin(), pcm.end());
  };
  if (!s.StartAudio()) {
    std::printf("audio start failed\n");
    return 1;
  }
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    (void)s.StopAudio();
    (void)s.StopStream();
  });
  (void)s.Stream(0, 5, 0, 1, [](int64_t, const desktop::Frame&) { return OK(); });
  stopper.join();
  std::lock_guard lock(mu);
  const int rate = s.audioFmt.sampleRate;
  if (heard.empty() || rate <= 0) {
    std::printf("audio: nothing\n");
    return 1;
  }
  // Each whole second that is loud (a tone, not silence) is measured; the
  // median of their strongest frequencies is reported, so that a glitch in
  // one second does not move the figure.
  int amplitude = 0;
  std::vector<int> peaks;
  for (size_t at = 0; at + static_cast<size_t>(rate) <= heard.size(); at += static_cast<size_t>(rate)) {
    int peak = 0;
    for (size_t i = at; i < at + static_cast<size_t>(rate); i++) peak = std::max(peak, std::abs(int{heard[i]}));
    amplitude = std::max(amplitude, peak);
    if (peak < 4000) continue;
    std::vector<int16_t> second(heard.begin() + static_cast<ptrdiff_t>(at),
                                heard.begin() + static_cast<ptrdiff_t>(at + static_cast<size_t>(rate)));
    peaks.push_back(audio::testing::PeakFrequency(second, rate));
  }
  std::sort(peaks.begin(), peaks.end());
  std::printf("audio %d Hz, %zu samples, amplitude %d, peak %d Hz\n", rate, heard.size(), amplitude,
              peaks.empty() ? 0 : peaks[peaks.size() / 2]);
  return 0;
}

// idrIn reports whether an Annex-B access unit holds an IDR slice (NAL
// type 5).
bool idrIn(const Bytes& au) {
  for (size_t i = 0; i + 3 < au.size(); i++) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1F) == 5) return true;
  }
  return false;
}

int h264Check(viewer::Session& s, int frames) {
  std::string codec;
  int64_t keyed = 0;
  bool firstKeyed = false;
  int64_t n = 0;
  auto res = s.StreamRaw(0, 10, frames, 1, {"h264"}, [&](const std::string& c) { codec = c; },
                         [&](Bytes au) -> Status {
                           const bool k = idrIn(au);
                           if (n == 0) firstKeyed = k;
                           keyed += k ? 1 : 0;
                           n++;
                           return OK();
                         });
  if (!res.status) {
    std::printf("h264 failed: %s\n", res.status.error().what());
    return 1;
  }
  std::printf("h264 %lld units, codec %s, %lld keyed, first keyed %d\n", static_cast<long long>(n), codec.c_str(),
              static_cast<long long>(keyed), firstKeyed ? 1 : 0);
  return 0;
}

int input(viewer::Session& s, const std::vector<std::string>& events) {
  for (const auto& e : events) {
    auto f = split(e, ':', e.rfind("text:", 0) == 0 ? 2 : 4);
    protocol::InputEvent ev;
    ev.kind = f[0];
    if (f[0] == "sleep" && f.size() == 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(f[1])));
      continue;
    } else if (f[0] == "move" && f.size() == 4) {
      ev.monitor = std::stol(f[1]);
      ev.x = std::stod(f[2]);
      ev.y = std::stod(f[3]);
    } else if (f[0] == "button" && f.size() == 3) {
      ev.button = std::stol(f[1]);
      ev.down = f[2] == "1";
    } else if (f[0] == "key" && f.size() == 3) {
      ev.vk = std::stol(f[1]);
      ev.down = f[2] == "1";
    } else if (f[0] == "scroll" && f.size() == 3) {
      ev.dx = std::stol(f[1]);
      ev.dy = std::stol(f[2]);
    } else if (f[0] == "text" && f.size() == 2) {
      ev.text = f[1];
    } else {
      std::fprintf(stderr, "bad event %s\n", e.c_str());
      return 2;
    }
    if (auto st = s.SendInput(ev); !st) {
      std::printf("input failed: %s\n", st.error().what());
      return 1;
    }
  }
  // The host handles a session's messages in order: once it answers a
  // request sent after the events, it has injected them (a text still
  // queued when the viewer leaves is dropped).
  if (auto m = s.Monitors(); !m) {
    std::printf("input failed: %s\n", m.error().what());
    return 1;
  }
  std::printf("input sent\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet fs(argv[0]);
  std::string server, pin, id, code, password, totp, knownPeers;
  fs.String("server", &server, "127.0.0.1:7443", "relay address");
  fs.String("pin", &pin, "", "relay certificate pin");
  fs.String("id", &id, "", "device ID");
  fs.String("code", &code, "", "connection code");
  fs.String("password", &password, "", "unattended password");
  fs.String("totp", &totp, "", "TOTP code");
  fs.String("known-peers", &knownPeers, "", "known-peers file");
  auto r = fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (r.outcome != base::FlagSet::Outcome::Ok || r.rest.empty()) {
    std::fprintf(stderr, "%s\n%s", r.error.c_str(), fs.Usage().c_str());
    return 2;
  }
  viewer::Options opts{.Server = server, .TargetID = id, .Code = code, .Pin = pin, .KnownPeersPath = knownPeers,
                       .Password = password, .TOTP = totp};
  auto s = viewer::Connect(base::Background(), opts);
  if (!s) {
    std::printf("connect failed: %s\n", s.error().what());
    return 1;
  }
  std::printf("connected to %s fingerprint %s\n", (*s)->DeviceName.c_str(), (*s)->PeerFingerprint.c_str());
  std::fflush(stdout);
  const auto& cmd = r.rest[0];
  int rc = 0;
  if (cmd == "monitors") {
    auto m = (*s)->Monitors();
    if (!m) {
      std::printf("monitors failed: %s\n", m.error().what());
      return 1;
    }
    for (const auto& mon : *m) std::printf("monitor %s %lldx%lld\n", mon.name.c_str(), (long long)mon.width, (long long)mon.height);
  } else if (cmd == "ls" && r.rest.size() >= 2) {
    auto l = (*s)->ListDir(r.rest[1]);
    if (!l) {
      std::printf("ls failed: %s\n", l.error().what());
      return 1;
    }
    for (const auto& e : l->entries) std::printf("%s%s\n", e.name.c_str(), e.isDir ? "/" : "");
  } else if (cmd == "chat" && r.rest.size() >= 2) {
    if (!(*s)->SendChat(r.rest[1])) return 1;
  } else if (cmd == "put" && r.rest.size() >= 3) {
    std::ifstream in(r.rest[1], std::ios::binary | std::ios::ate);
    if (!in) return 1;
    int64_t size = in.tellg();
    in.seekg(0);
    long rate = r.rest.size() >= 4 ? std::stol(r.rest[3]) : 0;
    int64_t sent = 0;
    auto t = (*s)->PutStream(r.rest[2], size, [&](uint8_t* buf, size_t n) -> Result<size_t> {
      size_t want = rate > 0 ? std::min<size_t>(n, static_cast<size_t>(rate) / 10 + 1) : n;
      in.read(reinterpret_cast<char*>(buf), static_cast<std::streamsize>(want));
      size_t got = static_cast<size_t>(in.gcount());
      sent += static_cast<int64_t>(got);
      if (rate > 0 && got > 0) {
        std::printf("sent %lld\n", (long long)sent);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return got;
    });
    if (!t.status) {
      std::printf("put failed: %s\n", t.status.error().what());
      return 1;
    }
    std::printf("put %lld bytes\n", (long long)t.bytes);
  } else if (cmd == "privacy" && r.rest.size() >= 3) {
    if (!(*s)->SetPrivacy(r.rest[1] == "1", r.rest[2] == "1")) return 1;
    std::printf("privacy set\n");
    std::fflush(stdout);
    while ((*s)->nextApp()) {
    }
  } else if (cmd == "check-rects" && r.rest.size() >= 2) {
    rc = checkRects(**s, std::stoi(r.rest[1]), std::cin);
  } else if (cmd == "idle" && r.rest.size() >= 3) {
    rc = idle(**s, std::stoi(r.rest[1]), std::stoi(r.rest[2]));
  } else if (cmd == "h264" && r.rest.size() >= 2) {
    rc = h264Check(**s, std::stoi(r.rest[1]));
  } else if (cmd == "audio" && r.rest.size() >= 2) {
    rc = audioCheck(**s, std::stoi(r.rest[1]));
  } else if (cmd == "input") {
    rc = input(**s, std::vector<std::string>(r.rest.begin() + 1, r.rest.end()));
  } else if (cmd == "clip-get") {
    if (!(*s)->writeApp(protocol::AppClipGet, {})) return 1;
    auto m = waitFor(**s, protocol::AppClipData);
    auto d = m ? protocol::DecodeAs<protocol::ClipData>(m->body) : tl::unexpected(m.error());
    if (!d) {
      std::printf("clip-get failed: %s\n", d.error().what());
      return 1;
    }
    if (d->available) {
      std::printf("clip: %s\n", d->text.c_str());
    } else {
      std::printf("clip unavailable\n");
    }
  } else if (cmd == "clip-set" && r.rest.size() >= 2) {
    if (!(*s)->writeApp(protocol::AppClipSet, protocol::Encode(protocol::ClipSet{r.rest[1]}))) return 1;
    auto m = waitFor(**s, protocol::AppClipAck);
    auto a = m ? protocol::DecodeAs<protocol::ClipAck>(m->body) : tl::unexpected(m.error());
    if (!a) {
      std::printf("clip-set failed: %s\n", a.error().what());
      return 1;
    }
    if (a->ok) {
      std::printf("clip set\n");
    } else {
      std::printf("clip set failed: %s\n", a->error.c_str());
    }
  } else {
    std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
    return 2;
  }
  (void)(*s)->Close();
  return rc;
}
