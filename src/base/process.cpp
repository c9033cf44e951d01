// The portable part of the child-process helper: whole runs on top of
// Process (the platform file starts, reads, writes and waits).
#include <algorithm>

#include "base/format.h"
#include "base/process.h"

namespace tavmir::base {

Status Process::Wait() {
  auto code = WaitExitCode();
  if (!code) return tl::unexpected(code.error());
  if (*code != 0) return MakeError(Sprintf("process: exit status %d", *code));
  return OK();
}

// Standard output is drained to its end before waiting; a program facing a full pipe would
// otherwise block and never exit.
Result<std::string> Output(const Context& ctx, std::vector<std::string> args, size_t limit) {
  ProcessOptions opts;
  opts.args = std::move(args);
  opts.stdinMode = Stdio::Null;
  opts.stdoutMode = Stdio::Pipe;
  opts.stderrMode = Stdio::Null;
  auto p = Process::Start(ctx, std::move(opts));
  if (!p) return tl::unexpected(p.error());
  std::string out;
  uint8_t buf[65536];
  for (;;) {
    auto n = (*p)->Read(buf, sizeof buf);
    if (!n) {
      // The end of output arrives as an error with the text kEOF. Any other error kills and reaps
      // the program before returning.
      if (n.error().message() != kEOF) {
        (*p)->Kill();
        (void)(*p)->WaitExitCode();
        return tl::unexpected(n.error());
      }
      break;
    }
    // With limit 100 and 70 bytes held, a read of 50 adds 30; later reads are dropped.
    if (out.size() < limit) out.append(reinterpret_cast<const char*>(buf), std::min(*n, limit - out.size()));
  }
  // A nonzero exit status or a kill discards the collected output.
  if (auto st = (*p)->Wait(); !st) return tl::unexpected(st.error());
  return out;
}

Status Run(const Context& ctx, std::vector<std::string> args) {
  ProcessOptions opts;
  opts.args = std::move(args);
  opts.stdinMode = Stdio::Null;
  opts.stdoutMode = Stdio::Null;
  opts.stderrMode = Stdio::Null;
  auto p = Process::Start(ctx, std::move(opts));
  if (!p) return tl::unexpected(p.error());
  // No stream is a pipe, so there is nothing to drain first.
  return (*p)->Wait();
}

}  // namespace tavmir::base
