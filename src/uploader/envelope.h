// The envelope in which the service wraps every answer whose status is
// neither 429 nor 500 or above: {"ok": ..., "data": ..., "error": {...}}.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace corvane::uploader {

struct apiError {
  std::string Code;
  std::string Message;
};

struct apiEnvelope {
  bool OK = false;
  // The `data` member's JSON text exactly as received; empty when the
  // member is missing or null.
  std::string Data;
  // Whether `error` held an object; a missing member or null is no error.
  bool HasError = false;
  apiError Error;
};

// Decodes a response body with the shared reading conventions. Fails when
// the body is not a JSON object (or null) or a member has the wrong type.
[[nodiscard]] Status decodeEnvelope(std::string_view body, apiEnvelope* env);

}  // namespace corvane::uploader
