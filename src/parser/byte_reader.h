// The byte stream that the transcript parser reads: a file descriptor that
// the caller has opened and positioned, or text in memory for tests and
// fuzzing. One virtual call per 256 KiB chunk costs nothing measurable.
#pragma once

#include <cstddef>
#include <string_view>

#include "util/error.h"

namespace corvane::parser {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to `n` bytes into `buf`; 0 at the end of the stream.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// Reads from the current position of an open file descriptor, which stays
// the caller's to close.
class FdReader : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
};

// Reads text held by the caller, at most `max_read` bytes per call (to show
// lines split across reads), and optionally fails once `fail_at` bytes have
// been handed out (to show a read failure in the middle of a line).
class StringReader : public ByteReader {
 public:
  static constexpr size_t kNever = static_cast<size_t>(-1);
  explicit StringReader(std::string_view data, size_t max_read = kNever, size_t fail_at = kNever)
      : data_(data), max_read_(max_read), fail_at_(fail_at) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
  size_t pos_ = 0;
  size_t max_read_;
  size_t fail_at_;
};

}  // namespace corvane::parser
