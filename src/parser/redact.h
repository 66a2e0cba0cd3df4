// The one-way form of a project path, sent instead of the path when the user
// asks for redaction. The same path gives the same text on every machine
// running this agent, so the service can still group by project.
#pragma once

#include <string>
#include <string_view>

namespace corvane::parser {

// "" for an empty path, otherwise "redacted:" followed by shortHash(path).
std::string RedactPath(std::string_view path);

// 16 lower-case hex digits: FNV-1a over the bytes of `text` with 64-bit
// arithmetic, started from this product's own initial value rather than the
// standard offset basis, so that the hashes are not those of any other tool.
std::string shortHash(std::string_view text);

}  // namespace corvane::parser
