// Error values shared by every module.
//
// An Error is a fixed, lower-case message text, optionally wrapping the error
// that caused it. Callers add context in front with Wrap ("key exchange failed:
// " + cause). Result<T> carries a value or an Error; Status is Result<void>.
// No exception crosses a module boundary: library exceptions are turned into
// Errors where the library is called.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace tavmir {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // Wrap returns an error whose text is prefix + cause's text and whose
  // cause chain includes cause, so Is() still finds it.
  static Error Wrap(std::string_view prefix, const Error& cause) {
    Error e(std::string(prefix) + cause.message_);
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  const Error* cause() const { return cause_.get(); }

  // Is reports whether this error or any error it wraps has exactly the
  // given text.
  bool Is(std::string_view text) const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->message_ == text) return true;
    }
    return false;
  }
  bool Is(const Error& other) const { return Is(other.message_); }

  friend bool operator==(const Error& a, const Error& b) { return a.message_ == b.message_; }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

// MakeError builds the unexpected value to return from a Result function:
//   return MakeError("codec: short packet");
inline tl::unexpected<Error> MakeError(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline tl::unexpected<Error> MakeError(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> WrapError(std::string_view prefix, const Error& cause) {
  return tl::unexpected<Error>(Error::Wrap(prefix, cause));
}

inline Status OK() { return {}; }

// Texts of errors that several modules test for.
inline constexpr std::string_view kEOF = "EOF";
inline constexpr std::string_view kUnexpectedEOF = "unexpected EOF";
inline constexpr std::string_view kTimeout = "i/o timeout";
inline constexpr std::string_view kClosed = "use of closed network connection";

}  // namespace tavmir
