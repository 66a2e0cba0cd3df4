/*
 * Builds the agent's errors from platform error codes or by wrapping other errors, and answers
 * errno questions by walking the chain of causes.
 */
#include "util/error.h"

#include <cerrno>
#include <cstring>

namespace corvane {

Error Error::FromErrno(int err, std::string_view what) {
  std::string text(std::strerror(err));
  // Platform messages read as part of a sentence here ("open x: no such file").
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  Error e(what.empty() ? text : std::string(what) + ": " + text);
  e.errno_ = err;
  return e;
}

Error Error::Wrap(std::string_view before, const Error& cause,
                  std::string_view after) {
  std::string msg;
  msg.reserve(before.size() + cause.message().size() + after.size());
  msg.append(before).append(cause.message()).append(after);
  Error e(std::move(msg));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

bool Error::HasErrno(int err) const {
  // Checks this error first, then each cause in turn.
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->errno_ == err) return true;
  }
  return false;
}

bool Error::IsNotExist() const { return HasErrno(ENOENT); }

}  // namespace corvane
