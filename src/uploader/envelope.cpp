/*
 * Decodes a service response body into an apiEnvelope using the shared JSON reader's per-member
 * callback. Each top-level member is matched by key and stored, and unknown members are skipped.
 */
#include "uploader/envelope.h"

#include "util/json_reader.h"

namespace corvane::uploader {

Status decodeEnvelope(std::string_view body, apiEnvelope* env) {
  *env = apiEnvelope();
  return json::DecodeObject(body, [&](std::string_view key, json::Value& v) -> Status {
    if (json::KeyIs(key, "ok")) return v.ReadBool(&env->OK);
    if (json::KeyIs(key, "data")) {
      std::string_view raw;
      Status st = v.ReadRaw(&raw);
      // A literal null is stored as empty, the same as a missing member.
      if (raw == "null") raw = {};
      env->Data.assign(raw);
      return st;
    }
    if (json::KeyIs(key, "error")) {
      // A repeated member overrides the earlier one, null included.
      env->Error = apiError();
      bool was_null = false;
      Status st = v.ReadObject(
          [&](std::string_view k, json::Value& ev) -> Status {
            if (json::KeyIs(k, "code")) return ev.ReadString(&env->Error.Code);
            if (json::KeyIs(k, "message")) return ev.ReadString(&env->Error.Message);
            return ev.Skip();
          },
          &was_null);
      env->HasError = !was_null;
      return st;
    }
    return v.Skip();
  });
}

}  // namespace corvane::uploader
