// Child processes with pipes (the ffmpeg encoder, the app window's browser,
// the programs a system test starts).
//
// Process::Start runs a program with each of its standard input, output and
// error connected to a pipe of ours, to the null device, or to ours
// (Inherit); standard error may also share standard output's pipe. The
// program gets this process's environment plus extra "KEY=value" entries
// (an entry replaces an inherited one of the same key). A bare program name
// is looked up in PATH.
//
// The program is tied to the Context given to Start: cancelling it kills the
// program, and everything it started in turn (POSIX: its own process group;
// Windows: a job object), so reads and writes blocked on its pipes end.
//
// Ownership and threads: the starter owns the Process. One thread at a time
// reads standard output, one reads standard error, and one writes standard
// input (Write and CloseStdin are serialised by the caller). Kill,
// Terminate, Pid, Wait and WaitExitCode may be called from any thread. The
// destructor kills a program that is still running and reaps it; every
// thread using the pipes must be done with them by then.
//
// Errors:
//   "process: empty command"               no program name
//   "process: \"NAME\" not found in PATH"  a bare name PATH does not hold
//   "process: start PATH: <system text>"   the program could not be started
//   "context canceled" / "context deadline exceeded"  ctx ended before Start
//   "EOF"                                  a read at the end of the output
//   "process: read: <system text>", "process: write: <system text>"
//                                          (a program that closed its input
//                                          gives "process: write: broken pipe")
//   "process: no pipe"                     the stream is not a pipe of ours, or
//                                          standard input was closed
//   "process: exit status N"               Wait: the program exited with N != 0
//   "process: killed"                      Wait: Kill or the context ended it
//   "process: killed by signal N"          Wait: another signal ended it (POSIX)
// The POSIX implementation is process_posix.cpp, the Windows one
// process_win.cpp. On Windows a start failure carries the system's text
// ("process: start PATH: the system cannot find the file specified"), a
// killed program's processes all end (a job object), and Terminate asks the
// program's top-level windows to close (what taskkill without /F does).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"

namespace tavmir::base {

// Stdio says where one standard stream of the program goes.
enum class Stdio {
  Null,      // the null device
  Pipe,      // a pipe to this process (Read, ReadStderr, Write)
  Inherit,   // this process's own stream
  ToStdout,  // standard error only: wherever standard output goes
};

struct ProcessOptions {
  // args[0] is the program: a path, or a bare name looked up in PATH.
  std::vector<std::string> args;
  // Extra environment entries, "KEY=value".
  std::vector<std::string> env;
  Stdio stdinMode = Stdio::Pipe;
  Stdio stdoutMode = Stdio::Pipe;
  Stdio stderrMode = Stdio::Null;
};

class Process {
 public:
  // Start runs the program. Standard input, output and error follow the
  // options' modes (ToStdout is only meaningful for standard error).
  [[nodiscard]] static Result<std::unique_ptr<Process>> Start(const Context& ctx, ProcessOptions opts);

  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Read returns 1..n bytes of standard output, or "EOF" once every writer
  // of the pipe (the program and its children) has closed it.
  [[nodiscard]] Result<size_t> Read(uint8_t* buf, size_t n);
  // ReadStderr is Read for standard error (when its mode is Pipe).
  [[nodiscard]] Result<size_t> ReadStderr(uint8_t* buf, size_t n);
  // Write writes all of b to standard input, waiting as long as the pipe
  // requires; it fails once the program no longer reads its input.
  [[nodiscard]] Status Write(ByteView b);
  // CloseStdin closes standard input, so the program sees its end. Closing
  // twice is harmless.
  void CloseStdin();

  // Kill ends the program and the processes it started at once. Harmless
  // after the program has ended.
  void Kill();
  // Terminate asks the program to end in the platform's polite way (POSIX:
  // SIGTERM to the program alone); a program may ignore it.
  void Terminate();

  // WaitExitCode waits until the program has ended and returns its exit
  // status; an error when it did not exit by itself ("process: killed",
  // "process: killed by signal N"). May be called again: the result stays.
  [[nodiscard]] Result<int> WaitExitCode();
  // Wait is WaitExitCode that also takes a status other than 0 as an error
  // ("process: exit status N").
  [[nodiscard]] Status Wait();

  // Pid is the program's process ID.
  int64_t Pid() const;

 private:
  struct Impl;
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// LookPath finds a bare program name in PATH (on Windows also with the
// extensions of PATHEXT) and returns its full path; a name holding a path
// separator is returned unchanged. Error: "process: \"NAME\" not found in
// PATH".
[[nodiscard]] Result<std::string> LookPath(std::string_view name);

// ExecutablePath is the full path of the running program. Error:
// "process: cannot locate the running program".
[[nodiscard]] Result<std::string> ExecutablePath();

// ProgramFileName is the file name of the program called name on this
// platform: "ffmpeg" stays "ffmpeg" on POSIX and is "ffmpeg.exe" on Windows.
std::string ProgramFileName(std::string_view name);

// Getenv is the value of the environment variable name as UTF-8 (Windows
// reads the wide environment, so values beyond the ANSI code page stay
// intact); nullopt when it is not set.
std::optional<std::string> Getenv(std::string_view name);

// Output runs a program to its end with standard input and error on the null
// device and returns what it wrote to standard output (at most limit bytes
// are kept; the rest is read and dropped). Errors: those of Start and Wait.
[[nodiscard]] Result<std::string> Output(const Context& ctx, std::vector<std::string> args,
                                         size_t limit = size_t{1} << 24);

// Run runs a program to its end with all three standard streams on the null
// device. Errors: those of Start and Wait.
[[nodiscard]] Status Run(const Context& ctx, std::vector<std::string> args);

}  // namespace tavmir::base
