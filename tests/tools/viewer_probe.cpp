// A command-line viewer for system tests: connects to a host through the
// relay and runs one operation, printing one line per result.
//
//   viewer_probe -server A -pin P -id ID -code C [-password PW] [-totp T]
//                [-known-peers FILE] put LOCAL REMOTE [BYTES_PER_SECOND]
//   ... monitors | ls PATH | chat TEXT
//   ... privacy BLANK BLOCK   (0 or 1 each; then stays connected until the
//                              session ends or the probe is killed)
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/flags.h"
#include "viewer/viewer.h"

using namespace tavmir;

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
  } else {
    std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
    return 2;
  }
  (void)(*s)->Close();
  return 0;
}
