// The one error type of the agent: a message, optionally the errno of the
// platform call that failed, and optionally the error it wraps. Results are
// std::expected<T, Error>; Status is the result of an operation that returns
// nothing.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace corvane {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error from a failed platform call; `what` names the call and its
  // subject, as in "open /x/state.json".
  static Error FromErrno(int err, std::string_view what);

  // Wraps `cause`: the message becomes before + cause's message + after, and
  // the cause stays attached so that callers can still test for it.
  static Error Wrap(std::string_view before, const Error& cause,
                    std::string_view after = {});

  const std::string& message() const { return message_; }
  int sys_errno() const { return errno_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps came from a platform call
  // that failed with `err`.
  bool HasErrno(int err) const;
  bool IsNotExist() const;

 private:
  std::string message_;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
inline Status Ok() { return {}; }

}  // namespace corvane
