// Test support: a private PulseAudio server with a null sink, and a tone to
// play into it. Test-only (fork/exec, Linux); include it from *_test.cpp
// files and system tests that need sound.
//
//   audio::testing::PulseServer pa;
//   ASSERT_TRUE(pa.Start());                 // sink "tavmir_sink", 44100 Hz stereo
//   NewPulseCapturer({.server = pa.server()});
//   pa.Play(tonePath);                       // paplay into the sink
//
// The server runs in a mkdtemp folder that also serves as its HOME, with its
// socket at <folder>/native (anonymous access), and never exits on idle;
// Stop ends it by the process ID the socket's peer credentials name, and
// removes the folder.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "base/quiet_child_posix.h"

namespace tavmir::audio::testing {

using base::testing::SpawnQuiet;

class PulseServer {
 public:
  PulseServer() = default;
  ~PulseServer() { Stop(); }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool Start() {
    using namespace std::chrono_literals;
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavmir-pulse-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return false;
    dir_ = tmpl;
    std::vector<std::string> env = {"HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_, "XDG_CONFIG_HOME=" + dir_ + "/config"};
    pid_t launcher = SpawnQuiet({"pulseaudio", "--daemonize=yes", "--system=false", "--exit-idle-time=-1", "-n",
                                 "--use-pid-file=no", "--load=module-null-sink sink_name=tavmir_sink",
                                 "--load=module-native-protocol-unix socket=" + dir_ + "/native auth-anonymous=1"},
                                env);
    int status = 0;
    if (launcher < 0 || ::waitpid(launcher, &status, 0) != launcher || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      return false;
    }
    for (int i = 0; i < 100 && pid_ <= 0; i++) {
      pid_ = serverPid();
      if (pid_ <= 0) std::this_thread::sleep_for(50ms);
    }
    return pid_ > 0;
  }

  void Stop() {
    using namespace std::chrono_literals;
    StopPlaying();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // The daemon is not our child: wait until it is gone.
      for (int i = 0; i < 100 && ::kill(pid_, 0) == 0; i++) std::this_thread::sleep_for(20ms);
      if (::kill(pid_, 0) == 0) ::kill(pid_, SIGKILL);
      pid_ = -1;
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
  }

  // server is the address for clients ("unix:<folder>/native").
  std::string server() const { return "unix:" + dir_ + "/native"; }
  // env is the environment entry that points clients at this server.
  std::string env() const { return "PULSE_SERVER=" + server(); }
  const std::string& dir() const { return dir_; }

  // Play plays a sound file into the sink with paplay (one at a time).
  bool Play(const std::string& path) {
    StopPlaying();
    player_ = SpawnQuiet({"paplay", "--device=tavmir_sink", path}, {env()});
    return player_ > 0;
  }
  void StopPlaying() {
    if (player_ > 0) {
      ::kill(player_, SIGTERM);
      ::waitpid(player_, nullptr, 0);
      player_ = -1;
    }
  }

 private:
  // serverPid is the process ID of whoever accepts on the socket.
  pid_t serverPid() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/native", dir_.c_str());
    pid_t pid = -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) pid = cred.pid;
    }
    ::close(fd);
    return pid;
  }

  std::string dir_;
  pid_t pid_ = -1;
  pid_t player_ = -1;
};

// WriteToneWav writes a mono 16-bit WAV file of a sine tone at half scale.
inline bool WriteToneWav(const std::string& path, double hz, int rate, double seconds) {
  auto n = static_cast<uint32_t>(rate * seconds);
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; i++) f.put(static_cast<char>(v >> (8 * i)));
  };
  auto u16 = [&](uint16_t v) {
    f.put(static_cast<char>(v));
    f.put(static_cast<char>(v >> 8));
  };
  f << "RIFF";
  u32(36 + n * 2);
  f << "WAVEfmt ";
  u32(16);
  u16(1);  // PCM
  u16(1);  // mono
  u32(static_cast<uint32_t>(rate));
  u32(static_cast<uint32_t>(rate) * 2);
  u16(2);
  u16(16);
  f << "data";
  u32(n * 2);
  for (uint32_t i = 0; i < n; i++) {
    u16(static_cast<uint16_t>(static_cast<int16_t>(16383 * std::sin(2 * std::numbers::pi * hz * i / rate))));
  }
  return static_cast<bool>(f);
}

// PeakFrequency is the whole frequency in lo..hi Hz with the most energy in
// samples (Goertzel at every 1 Hz).
inline int PeakFrequency(const std::vector<int16_t>& samples, int rate, int lo = 100, int hi = 2000) {
  int best = 0;
  double bestPower = -1;
  for (int hz = lo; hz <= hi; hz++) {
    double coeff = 2 * std::cos(2 * std::numbers::pi * hz / rate);
    double s1 = 0, s2 = 0;
    for (int16_t x : samples) {
      double s = x + coeff * s1 - s2;
      s2 = s1;
      s1 = s;
    }
    double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    if (power > bestPower) {
      bestPower = power;
      best = hz;
    }
  }
  return best;
}

}  // namespace tavmir::audio::testing
