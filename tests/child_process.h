// A program started by a system test: its standard output and error are read
// line by line in the background, so tests can wait for log lines; Stop sends
// SIGTERM, Kill sends SIGKILL, and the destructor stops it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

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
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; e++) envStrings.emplace_back(*e);
    envStrings.insert(envStrings.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      pid_ = -1;
      return false;
    }
    reader_ = std::thread([this, fd = fds[0]] { readLines(fd); });
    return true;
  }

  // Stop sends SIGTERM and waits; returns the exit status (-1 when it had
  // none to give).
  int Stop() { return signalAndWait(SIGTERM); }
  // Wait waits for the program to end by itself; returns its exit status.
  int Wait() { return signalAndWait(0); }
  int Kill() { return signalAndWait(SIGKILL); }
  bool Running() const { return pid_ > 0; }
  // Pid is the running program's process ID (-1 when none runs), for
  // reading its figures under /proc.
  pid_t Pid() const { return pid_; }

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
  int signalAndWait(int sig) {
    int status = -1;
    if (pid_ > 0) {
      if (sig != 0) ::kill(pid_, sig);
      int st = 0;
      if (::waitpid(pid_, &st, 0) == pid_ && WIFEXITED(st)) status = WEXITSTATUS(st);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    return status;
  }

  void readLines(int fd) {
    std::string partial;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      partial.append(buf, static_cast<size_t>(n));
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
    ::close(fd);
  }

  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;  // guards lines_
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace tavmir::testing
