// A program started by a system test: its standard output and error are read
// line by line in the background, so tests can wait for log lines; Stop sends
// SIGTERM, Kill sends SIGKILL, and the destructor stops it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"

namespace tavmir::testing {

// BinDir is the folder of the running test program, where every program of
// the build lands.
inline std::string BinDir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

inline std::string MakeTempDir(const std::string& tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / ("tavmir-" + tag + "-XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  char* d = ::mkdtemp(buf.data());
  return d ? std::string(d) : std::string();
}

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Stop(); }

  // Start runs args[0] with args and extra environment entries ("K=V"),
  // after stopping an earlier run; the log starts afresh.
  bool Start(std::vector<std::string> args, std::vector<std::string> env = {}) {
    Stop();
    {
      std::lock_guard lk(mu_);
      lines_.clear();
    }
    auto p = base::Process::Start(base::Background(), {.args = std::move(args),
                                                       .env = std::move(env),
                                                       .stdinMode = base::Stdio::Inherit,
                                                       .stdoutMode = base::Stdio::Pipe,
                                                       .stderrMode = base::Stdio::ToStdout});
    if (!p) return false;
    proc_ = std::move(*p);
    reader_ = std::thread([this] { readLines(); });
    return true;
  }

  // Stop sends SIGTERM and waits; returns the exit status (-1 when it had
  // none to give).
  int Stop() { return endAndWait(&base::Process::Terminate); }
  // Wait waits for the program to end by itself; returns its exit status.
  int Wait() { return endAndWait(nullptr); }
  int Kill() { return endAndWait(&base::Process::Kill); }
  // WaitFor waits at most limit for the program to end by itself; a program
  // still running then is killed and kNotEnded returned.
  static constexpr int kNotEnded = -2;
  int WaitFor(std::chrono::milliseconds limit) {
    if (!proc_) return -1;
    base::Process* p = proc_.get();
    std::mutex m;
    std::condition_variable cv;
    bool done = false, killed = false;
    std::thread watchdog([&] {
      std::unique_lock lk(m);
      if (!cv.wait_for(lk, limit, [&] { return done; })) {
        killed = true;
        p->Kill();
      }
    });
    int status = -1;
    if (auto code = p->WaitExitCode()) status = *code;
    {
      std::lock_guard lk(m);
      done = true;
    }
    cv.notify_all();
    watchdog.join();
    if (reader_.joinable()) reader_.join();
    proc_.reset();
    return killed ? kNotEnded : status;
  }
  bool Running() const { return proc_ != nullptr; }
  // Pid is the running program's process ID (-1 when none runs), for
  // reading its figures under /proc.
  pid_t Pid() const { return proc_ ? static_cast<pid_t>(proc_->Pid()) : -1; }

  // WaitLog waits for a line containing text, counting only lines after the
  // first `from` lines.
  bool WaitLog(const std::string& text, std::chrono::milliseconds timeout, size_t from = 0) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      for (size_t i = from; i < lines_.size(); i++)
        if (lines_[i].find(text) != std::string::npos) return true;
      return false;
    });
  }
  // WaitMatch waits for a line matching re and returns its first group.
  std::string WaitMatch(const std::string& re, std::chrono::milliseconds timeout, size_t from = 0) {
    std::regex r(re);
    std::string out;
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] {
      for (size_t i = from; i < lines_.size(); i++) {
        std::smatch m;
        if (std::regex_search(lines_[i], m, r)) {
          out = m.size() > 1 ? m[1].str() : m[0].str();
          return true;
        }
      }
      return false;
    });
    return out;
  }
  size_t LineCount() {
    std::lock_guard lk(mu_);
    return lines_.size();
  }
  std::string Log() {
    std::lock_guard lk(mu_);
    std::string all;
    for (auto& l : lines_) all += l + "\n";
    return all;
  }

 private:
  int endAndWait(void (base::Process::*end)()) {
    int status = -1;
    if (proc_) {
      if (end != nullptr) (proc_.get()->*end)();
      if (auto code = proc_->WaitExitCode()) status = *code;
    }
    if (reader_.joinable()) reader_.join();
    proc_.reset();
    return status;
  }

  void readLines() {
    std::string partial;
    uint8_t buf[4096];
    for (;;) {
      auto n = proc_->Read(buf, sizeof buf);
      if (!n) break;
      partial.append(reinterpret_cast<const char*>(buf), *n);
      size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        {
          std::lock_guard lk(mu_);
          lines_.push_back(partial.substr(0, nl));
        }
        partial.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
  }

  std::unique_ptr<base::Process> proc_;
  std::thread reader_;
  std::mutex mu_;  // guards lines_
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace tavmir::testing
