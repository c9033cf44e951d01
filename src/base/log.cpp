/*
 * Formats log messages into complete, time-stamped lines and hands each to a sink. The
 * printf-style methods expand their arguments and go through Log, which alone calls the sink,
 * under mu_. CaptureSink is a sink that stores lines in memory under a mutex of its own.
 */
#include "base/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/format.h"

namespace tavmir::base {

namespace {
constexpr std::string_view kPrefix = "[tavmir] ";

std::string vformat(const char* fmt, va_list ap) {
  // The measuring pass consumes the copy, leaving ap fresh for the writing pass.
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap2);
  va_end(ap2);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  return out;
}
}  // namespace

Logger::Logger()
    : sink_([](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        // Flushing after each line makes it visible at once even when stdout is a pipe or file.
        std::fflush(stdout);
      }) {}

Logger::Logger(Sink sink, Clock clock) : sink_(std::move(sink)), clock_(std::move(clock)) {}

std::string Logger::FormatLine(std::chrono::system_clock::time_point t, std::string_view message) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  long offset = 0;
  LocalTime(tt, tm, offset);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line;
  // 20 is the length of the stamp with its trailing blank; the last 1 is for the newline.
  line.reserve(kPrefix.size() + 20 + message.size() + 1);
  line += kPrefix;
  line += stamp;
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

void Logger::Log(std::string_view message) {
  auto now = clock_ ? clock_() : std::chrono::system_clock::now();
  std::string line = FormatLine(now, message);
  // Only the sink call is locked, so lines from two threads may appear slightly out of time order.
  // A sink must not log to the same logger, as mu_ is not recursive.
  std::lock_guard lock(mu_);
  if (sink_) sink_(line);
}

void Logger::Printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  Log(msg);
}

void Logger::Debugf(const char* fmt, ...) {
  // Checked first to skip the formatting cost; the caller's arguments are still evaluated.
  if (!debug_.load()) return;
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  Log("debug: " + msg);
}

void Logger::Fatal(std::string_view message) {
  Log(message);
  std::fflush(stdout);
  std::exit(1);
}

void Logger::Fatalf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  Fatal(msg);
}

// One shared instance, created on first use.
Logger& DiscardLogger() {
  static Logger discard([](std::string_view) {});
  return discard;
}

// The returned function holds this, so the CaptureSink must outlive every logger using it.
Logger::Sink CaptureSink::sink() {
  return [this](std::string_view line) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(l));
  };
}

std::vector<std::string> CaptureSink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> CaptureSink::Messages() const {
  // "[tavmir] " (9) + "YYYY/MM/DD HH:MM:SS " (20)
  constexpr size_t kHead = 29;
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  // Lines shorter than the head are returned whole, since substr would throw past the end.
  for (const auto& l : lines_) out.push_back(l.size() >= kHead ? l.substr(kHead) : l);
  return out;
}

bool CaptureSink::Contains(std::string_view s) const {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_)
    if (l.find(s) != std::string::npos) return true;
  return false;
}

}  // namespace tavmir::base
