// gzip decompression of request bodies with a hard bound on the output, so
// that a small compressed body cannot make the receiver inflate gigabytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::receiver {

enum class GunzipOutcome {
  kOk,
  kCorrupt,   // not gzip, a bad checksum or length, cut short, trailing bytes
  kTooLarge,  // would decompress to more than the bound
};

// Decompresses every gzip member of `data` (RFC 1952) into *out, which
// never grows beyond `max_out` bytes. On failure *out is cleared.
GunzipOutcome Gunzip(std::string_view data, size_t max_out, std::string* out);

}  // namespace corvane::receiver
