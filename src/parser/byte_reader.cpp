/*
 * Implements the two readers: the descriptor reader retries a read interrupted by a signal, and
 * the string reader serves caller-held text in capped pieces, with an optional forced failure.
 */
#include "parser/byte_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvane::parser {

Result<size_t> FdReader::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(Error::FromErrno(errno, "read"));
  }
}

Result<size_t> StringReader::Read(char* buf, size_t n) {
  // Once fail_at_ bytes are out, every call fails, even at the end of the data.
  if (pos_ >= fail_at_) return Fail("read failed");
  size_t limit = std::min({n, max_read_, data_.size() - pos_});
  if (fail_at_ != kNever) limit = std::min(limit, fail_at_ - pos_);
  if (limit > 0) std::memcpy(buf, data_.data() + pos_, limit);
  pos_ += limit;
  return limit;
}

}  // namespace corvane::parser
