/*
 * Reads the enroll API key from a file or from standard input and reduces it to a single key. On a
 * terminal, standard input gets a prompt on standard error and one line is read with echo off. A
 * pipe or redirect is read to end of file. Every path ends in KeyFromText, which trims the text
 * and refuses empty or multi-word text.
 */
#include "cli/key_file.h"

#include <cerrno>
#include <cstdio>
#include <termios.h>
#include <unistd.h>

#include "util/file_util.h"

namespace corvane::cli {

namespace {

// The same six characters that isspace accepts in the C locale.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// One line typed at the terminal on standard input, with echo turned off for
// the time it takes.
Result<std::string> ReadHiddenLine() {
  std::fputs("API key: ", stderr);
  std::fflush(stderr);
  termios saved{};
  bool restore = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (restore) {
    termios quiet = saved;
    // Only echo is turned off; canonical mode stays, so input still arrives a line at a time.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  int err = 0;
  for (;;) {
    char c;
    // One byte per read, so nothing after the newline is taken from standard input.
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    // End of file or a read error also ends the line; the error is returned only after the
    // terminal settings are restored.
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  if (restore) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  std::fputs("\n", stderr);
  if (err != 0) return Fail(Error::FromErrno(err, "read standard input"));
  return line;
}

// Everything on standard input, a pipe or a redirected file.
Result<std::string> ReadStandardInput() {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno(errno, "read standard input"));
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

Result<std::string> KeyFromText(std::string_view text, const std::string& where) {
  size_t begin = 0, end = text.size();
  while (begin < end && IsSpace(text[begin])) ++begin;
  while (end > begin && IsSpace(text[end - 1])) --end;
  std::string_view key = text.substr(begin, end - begin);
  if (key.empty()) return Fail("no API key in " + where);
  for (char c : key) {
    if (IsSpace(c)) return Fail(where + " must hold the API key alone, on one line");
  }
  return std::string(key);
}

Result<std::string> ReadKeyFile(const std::string& path) {
  if (path == "-") {
    if (::isatty(STDIN_FILENO)) {
      auto line = ReadHiddenLine();
      if (!line) return line;
      return KeyFromText(*line, "standard input");
    }
    auto text = ReadStandardInput();
    if (!text) return text;
    return KeyFromText(*text, "standard input");
  }
  auto text = ReadFile(path);
  if (!text) return Fail(Error::Wrap("cannot read the key file: ", text.error()));
  return KeyFromText(*text, path);
}

}  // namespace corvane::cli
