// Reading the API key for `enroll --key-file`, so that the key need not go
// on the command line, where shell history and process listings keep it.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace corvane::cli {

// The key held in the file at `path`, or on standard input when `path` is
// "-". When standard input is a terminal the user is asked for the key on
// standard error and what they type is not echoed.
[[nodiscard]] Result<std::string> ReadKeyFile(const std::string& path);

// The key in `text`: white space around it is dropped; text that is empty
// once trimmed, or that holds white space inside (two keys, two lines), is
// refused. `where` names the source in the error.
[[nodiscard]] Result<std::string> KeyFromText(std::string_view text, const std::string& where);

}  // namespace corvane::cli
