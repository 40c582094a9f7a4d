// Error values of the proxy core.
//
// Every fallible function returns `Result<T>` (std::expected<T, Error>). An
// Error carries a short lower-case message and, optionally, the error it
// wraps, so that context is added on the way up without losing the cause:
//
//   Result<Conn> Dial(...) {
//     auto c = connect(...);
//     if (!c) return Unexpected(Wrap(c.error(), "connect failed"));  // "connect failed: <cause>"
//     ...
//   }
//
// Sentinel errors are values declared once (`inline const Error ErrFoo =
// Error::Sentinel("foo");`) and recognised through any amount of wrapping with
// `err.Is(ErrFoo)`. Errors are cheap to copy (one shared pointer) and
// immutable, so they may cross threads freely.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quarl {

class Error {
 public:
  // A plain error with the given message.
  explicit Error(std::string message);
  // An error whose printed text is `message` and which wraps `cause`; the
  // message already holds whatever of the cause the caller wants printed.
  Error(std::string message, Error cause);

  // A sentinel: compare with `Is`. Declare each sentinel exactly once.
  static Error Sentinel(std::string message, bool timeout = false);
  // An error for an OS error number, keeping the number for `Code`.
  static Error FromErrno(int errnum);
  static Error FromErrorCode(const std::error_code& ec);
  // Several errors as one; the text lists them one per line. `Is` looks into
  // every joined error.
  static Error Join(std::vector<Error> errors);

  // The full text, as Go-style wrapping prints it ("a: b: c").
  const std::string& Message() const;
  const char* what() const { return Message().c_str(); }

  // True when this error is `target` or wraps or joins it, at any depth.
  bool Is(const Error& target) const;
  // True when this error, or any error it wraps, reports a time-out.
  bool IsTimeout() const;
  // The OS error number found first along the wrap chain, 0 when none.
  int Code() const;
  // The directly wrapped error, or nullptr.
  const Error* Cause() const;
  // The joined errors (empty unless made by Join).
  const std::vector<Error>& Joined() const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Unexpected(Error e) { return std::unexpected<Error>(std::move(e)); }

// "context: cause", the usual way to add context.
Error Wrap(const Error& cause, std::string_view context);

// Formats a message and wraps `cause`; the format must already contain the
// cause's text where it should appear, e.g.
//   Wrapf(err, "dial {} failed: {}", addr, err.Message())
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...), cause);
}

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Errors shared by the whole core.
inline const Error ErrNoSupport = Error::Sentinel("no support");
// A deadline passed; emulated and real time-outs both report it.
inline const Error ErrDeadlineExceeded = Error::Sentinel("i/o timeout", /*timeout=*/true);
// The peer ended the stream cleanly.
inline const Error ErrEOF = Error::Sentinel("EOF");
inline const Error ErrUnexpectedEOF = Error::Sentinel("unexpected EOF");
inline const Error ErrClosed = Error::Sentinel("use of closed network connection");
inline const Error ErrCanceled = Error::Sentinel("context canceled");
// A context's deadline passed (the context form of a time-out).
inline const Error ErrContextDeadline = Error::Sentinel("context deadline exceeded", /*timeout=*/true);

}  // namespace quarl

template <>
struct fmt::formatter<quarl::Error> : fmt::formatter<std::string_view> {
  auto format(const quarl::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
