// A private Xvfb for tests: the first free display number in a range, never
// an existing $DISPLAY. Test-only (fork/exec, Linux); include it from
// *_test.cpp files of modules that need an X server.
//
//   desktop::testing::Xvfb x;
//   ASSERT_TRUE(x.Start());            // 1920x1080, monitors "A" and "B"
//   NewX11Capturer(X11Options{x.name(), true});
//
// Start gives the 1920x1080 screen two side-by-side monitors (A: left half,
// B: right half) unless told to keep the single default monitor.
//
// The display number stays reserved for the object's lifetime, also after
// Stop: a test that stops its server to see calls fail must not reach a
// server that another test, running in parallel, started on the same number.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/quiet_child_posix.h"

namespace tavmir::desktop::testing {

using base::testing::RunQuiet;
using base::testing::SpawnQuiet;

class Xvfb {
 public:
  struct Options {
    std::string screen = "1920x1080x24";
    bool twoMonitors = true;  // A = left half, B = right half
    int first = 90, last = 140;
    // More server arguments ("-screen", "1", "640x480x24"; "-extension", "RANDR").
    std::vector<std::string> args;
  };

  Xvfb() = default;
  explicit Xvfb(Options o) : opts_(std::move(o)) {}
  ~Xvfb() {
    Stop();
    release();
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool Start() {
    using namespace std::chrono_literals;
    Stop();
    release();
    for (int n = opts_.first; n <= opts_.last; ++n) {
      if (exists("/tmp/.X11-unix/X" + std::to_string(n)) || exists("/tmp/.X" + std::to_string(n) + "-lock") ||
          !reserve(n)) {
        continue;
      }
      name_ = ":" + std::to_string(n);
      std::vector<std::string> argv = {"Xvfb", name_, "-screen", "0", opts_.screen, "-noreset", "-nolisten", "tcp"};
      argv.insert(argv.end(), opts_.args.begin(), opts_.args.end());
      pid_ = SpawnQuiet(argv);
      for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // lost a race for n
          pid_ = -1;
          break;
        }
        // The lock file names the server that owns display n: only ours will do.
        if (lockOwner(n) != pid_) {
          std::this_thread::sleep_for(50ms);
          continue;
        }
        if (accepts(n)) {
          if (!opts_.twoMonitors) return true;
          return RunQuiet({"xrandr", "-display", name_, "--setmonitor", "A", "960/254x1080/286+0+0", "screen"}) ==
                     0 &&
                 RunQuiet({"xrandr", "-display", name_, "--setmonitor", "B", "960/254x1080/286+960+0", "none"}) == 0;
        }
        std::this_thread::sleep_for(50ms);
      }
      Stop();
      release();
    }
    return false;
  }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  // name is the display name (":93").
  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }

 private:
  static bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }
  // accepts: the server listens on its local socket.
  static bool accepts(int n) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "/tmp/.X11-unix/X%d", n);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }
  static pid_t lockOwner(int n) { return filePid("/tmp/.X" + std::to_string(n) + "-lock"); }
  static pid_t filePid(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return -1;
    long pid = -1;
    if (std::fscanf(f, "%ld", &pid) != 1) pid = -1;
    std::fclose(f);
    return static_cast<pid_t>(pid);
  }

  // The reservation is a marker file naming this process, created before
  // the server starts; a marker left by a process that is gone is taken over.
  static std::string markerPath(int n) { return "/tmp/.X" + std::to_string(n) + "-tavmir-test"; }
  bool reserve(int n) {
    const std::string path = markerPath(n);
    for (int attempt = 0; attempt < 2; ++attempt) {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0) {
        const std::string pid = std::to_string(::getpid()) + "\n";
        bool written = ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
        ::close(fd);
        if (!written) {
          ::unlink(path.c_str());
          return false;
        }
        held_ = n;
        return true;
      }
      pid_t owner = filePid(path);  // -1 also while its owner is still writing it
      if (owner <= 0 || ::kill(owner, 0) == 0 || errno != ESRCH) return false;
      ::unlink(path.c_str());
    }
    return false;
  }
  void release() {
    if (held_ >= 0) ::unlink(markerPath(held_).c_str());
    held_ = -1;
  }

  Options opts_;
  std::string name_;
  pid_t pid_ = -1;
  int held_ = -1;  // the reserved display number
};

}  // namespace tavmir::desktop::testing
