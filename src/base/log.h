// The process logger.
//
// Each line is "[tavmir] " + local "YYYY/MM/DD HH:MM:SS" + blank + message;
// a newline is added when the message lacks one. Lines are written whole
// under a mutex, so any thread may log. Fatal writes the line and ends the
// process with status 1 (only start-up uses it).
//
// Tests install a sink (CaptureSink) to read lines back and may fix the
// clock to compare whole lines.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"

namespace tavmir::base {

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Writes to standard output.
  Logger();
  explicit Logger(Sink sink, Clock clock = nullptr);

  void Log(std::string_view message);
  [[TAVMIR_PRINTF(2, 3)]] void Printf(const char* fmt, ...);
  // Debugf writes "debug: " and the message only while debug lines are on
  // (SetDebug; the program turns them on with TAVMIR_DEBUG=1).
  [[TAVMIR_PRINTF(2, 3)]] void Debugf(const char* fmt, ...);
  void SetDebug(bool on) { debug_.store(on); }
  bool DebugOn() const { return debug_.load(); }
  [[noreturn]] void Fatal(std::string_view message);
  [[noreturn, TAVMIR_PRINTF(2, 3)]] void Fatalf(const char* fmt, ...);

  // FormatLine builds one complete line (with its newline) for message at t.
  static std::string FormatLine(std::chrono::system_clock::time_point t, std::string_view message);

 private:
  std::mutex mu_;  // guards writes to sink_, so lines never interleave
  Sink sink_;
  Clock clock_;
  std::atomic<bool> debug_{false};
};

// A logger that discards everything, for callers that were given none.
Logger& DiscardLogger();

// CaptureSink collects lines (without the trailing newline); safe to use from
// many threads.
class CaptureSink {
 public:
  Logger::Sink sink();
  std::vector<std::string> Lines() const;
  // Messages returns the lines with the prefix and time stripped.
  std::vector<std::string> Messages() const;
  bool Contains(std::string_view message_substring) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tavmir::base
