// Child processes on POSIX: posix_spawn with pipes, one process group per
// program (so a kill reaches everything it started), reaping under a mutex
// so a signal never reaches a recycled process ID.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/format.h"
#include "base/process.h"

extern char** environ;

namespace tavmir::base {

namespace {

// Pipes are made larger than the default 64 KiB where the system allows, so
// a whole-screen frame (8 MB) crosses in fewer rounds.
constexpr int kPipeSize = 1 << 20;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// mergedEnvironment is this process's environment with the extra entries
// replacing those of the same key and the others appended.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  auto keyOf = [](std::string_view e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    std::string_view cur(*e);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || keyOf(x) == keyOf(cur);
    if (!replaced) out.emplace_back(cur);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

Result<size_t> readFd(int fd, uint8_t* buf, size_t n) {
  if (fd < 0) return MakeError("process: no pipe");
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) return MakeError(std::string(kEOF));
    if (errno == EINTR) continue;
    return MakeError("process: read: " + ErrnoText(errno));
  }
}

// writeAll writes b with SIGPIPE blocked in this thread, so a program that
// stopped reading gives EPIPE instead of ending this process; a SIGPIPE the
// write raised is taken off the thread again.
Status writeAll(int fd, ByteView b) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  int err = 0;
  size_t off = 0;
  while (off < b.size()) {
    ssize_t w = ::write(fd, b.data() + off, b.size() - off);
    if (w >= 0) {
      off += static_cast<size_t>(w);
      continue;
    }
    if (errno == EINTR) continue;
    err = errno;
    break;
  }
  if (err == EPIPE && !wasPending) {
    struct timespec zero {};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err != 0) return MakeError("process: write: " + ErrnoText(err));
  return OK();
}

}  // namespace

struct Process::Impl {
  pid_t pid = -1;
  int in = -1;   // our end of the program's standard input
  int out = -1;  // our end of its standard output
  int err = -1;  // our end of its standard error
  CancelRegistration onCancel;

  std::mutex mu;  // guards reaped, status, killed
  bool reaped = false;
  int status = 0;  // the wait status once reaped
  bool killed = false;

  void signal(int sig, bool group) {
    std::lock_guard lock(mu);
    if (reaped) return;  // the ID may belong to another process by now
    if (sig == SIGKILL) killed = true;
    ::kill(group ? -pid : pid, sig);
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() {
  impl_->onCancel.Release();
  bool running;
  {
    std::lock_guard lock(impl_->mu);
    running = !impl_->reaped;
  }
  if (running) {
    Kill();
    (void)WaitExitCode();
  }
  closeFd(impl_->in);
  closeFd(impl_->out);
  closeFd(impl_->err);
}

Result<std::unique_ptr<Process>> Process::Start(const Context& ctx, ProcessOptions opts) {
  if (opts.args.empty() || opts.args[0].empty()) return MakeError("process: empty command");
  if (auto e = ctx.Err()) return MakeError(*e);
  auto path = LookPath(opts.args[0]);
  if (!path) return tl::unexpected(path.error());

  auto impl = std::make_unique<Impl>();
  // Child ends of the pipes; closed here once the program has them.
  int childIn = -1, childOut = -1, childErr = -1;
  auto closeAll = [&] {
    closeFd(childIn);
    closeFd(childOut);
    closeFd(childErr);
    closeFd(impl->in);
    closeFd(impl->out);
    closeFd(impl->err);
  };
  auto makePipe = [](int& readEnd, int& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    readEnd = fds[0];
    writeEnd = fds[1];
    (void)::fcntl(fds[0], F_SETPIPE_SZ, kPipeSize);
    return true;
  };
  bool piped = (opts.stdinMode != Stdio::Pipe || makePipe(childIn, impl->in)) &&
               (opts.stdoutMode != Stdio::Pipe || makePipe(impl->out, childOut)) &&
               (opts.stderrMode != Stdio::Pipe || makePipe(impl->err, childErr));
  if (!piped) {
    int e = errno;
    closeAll();
    return MakeError("process: start " + *path + ": " + ErrnoText(e));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto route = [&](Stdio mode, int pipeEnd, int target, int nullFlags) {
    switch (mode) {
      case Stdio::Pipe:
        posix_spawn_file_actions_adddup2(&fa, pipeEnd, target);
        break;
      case Stdio::Null:
        posix_spawn_file_actions_addopen(&fa, target, "/dev/null", nullFlags, 0);
        break;
      case Stdio::ToStdout:
        posix_spawn_file_actions_adddup2(&fa, 1, target);
        break;
      case Stdio::Inherit:
        break;
    }
  };
  // ToStdout means something for standard error only; elsewhere it is Null.
  route(opts.stdinMode == Stdio::ToStdout ? Stdio::Null : opts.stdinMode, childIn, 0, O_RDONLY);
  route(opts.stdoutMode == Stdio::ToStdout ? Stdio::Null : opts.stdoutMode, childOut, 1, O_WRONLY);
  route(opts.stderrMode, childErr, 2, O_WRONLY);

  // The program starts in its own process group, with no signal blocked and
  // every signal at its default action: this process may block SIGINT and
  // SIGTERM in all threads and ignore SIGPIPE, which a program would inherit.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> argv;
  for (auto& a : opts.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = mergedEnvironment(opts.env);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int rc = ::posix_spawn(&impl->pid, path->c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  closeFd(childIn);
  closeFd(childOut);
  closeFd(childErr);
  if (rc != 0) {
    closeAll();
    return MakeError("process: start " + *path + ": " + ErrnoText(rc));
  }

  std::unique_ptr<Process> p(new Process(std::move(impl)));
  Impl* raw = p->impl_.get();
  p->impl_->onCancel = ctx.OnCancel([raw] { raw->signal(SIGKILL, true); });
  return p;
}

Result<size_t> Process::Read(uint8_t* buf, size_t n) { return readFd(impl_->out, buf, n); }

Result<size_t> Process::ReadStderr(uint8_t* buf, size_t n) { return readFd(impl_->err, buf, n); }

Status Process::Write(ByteView b) {
  if (impl_->in < 0) return MakeError("process: no pipe");
  return writeAll(impl_->in, b);
}

void Process::CloseStdin() { closeFd(impl_->in); }

void Process::Kill() { impl_->signal(SIGKILL, true); }

void Process::Terminate() { impl_->signal(SIGTERM, false); }

Result<int> Process::WaitExitCode() {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  if (!s.reaped) {
    // Wait for the end without reaping, so Kill can still name the process
    // safely meanwhile; it is reaped below under the mutex.
    lock.unlock();
    siginfo_t si{};
    while (::waitid(P_PID, static_cast<id_t>(s.pid), &si, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    lock.lock();
    if (!s.reaped) {
      int st = 0;
      while (::waitpid(s.pid, &st, 0) < 0 && errno == EINTR) {
      }
      s.status = st;
      s.reaped = true;
    }
  }
  const int status = s.status;
  const bool killed = s.killed;
  lock.unlock();
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (killed) return MakeError("process: killed");
  return MakeError(Sprintf("process: killed by signal %d", WTERMSIG(status)));
}

int64_t Process::Pid() const { return impl_->pid; }

Result<std::string> LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* pathVar = std::getenv("PATH");
  std::string_view dirs = pathVar != nullptr ? pathVar : "";
  for (;;) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry would mean the current folder: skipped, so a program
    // is never picked up from wherever the process happens to run.
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + std::string(name);
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return MakeError("process: \"" + std::string(name) + "\" not found in PATH");
}

Result<std::string> ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return MakeError("process: cannot locate the running program");
  return p.string();
}

std::string ProgramFileName(std::string_view name) { return std::string(name); }

std::optional<std::string> Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace tavmir::base
