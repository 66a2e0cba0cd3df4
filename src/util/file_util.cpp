/*
 * Implements the file primitives over POSIX calls: whole-file reads, replacement through a sibling
 * ".tmp" file that is synced and renamed over the target, recursive directory creation, path
 * joining and home-directory lookup. Reported platform failures carry their errno through
 * FromErrno, with the call and path in the message as in "open <path>", so callers can test them.
 */
#include "util/file_util.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane {

namespace {

// write may take only part of the data, so the loop drops what was written and repeats; EINTR
// simply retries.
Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write " + path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<std::string> ReadWhole(const std::string& path, bool regular_only);
Status WriteAndRename(const std::string& tmp, const std::string& path, std::string_view data,
                      mode_t mode);

// "a/b/c" gives "a/b", "/x" gives "/", and a name with no slash gives ".".
std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) { return ReadWhole(path, false); }

Result<std::string> ReadRegularFile(const std::string& path) { return ReadWhole(path, true); }

namespace {

Result<std::string> ReadWhole(const std::string& path, bool regular_only) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK : 0));
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno(err, "stat " + path));
  }
  if (regular_only && !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail("read " + path + ": not a regular file");
  }
  // st_size only sizes the reservation; reading goes on until read returns 0, so the result is
  // whatever the file yields up to end of file.
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno(err, "read " + path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
  // Next to the target in the same directory, so the rename below replaces it in one step.
  const std::string tmp = path + ".tmp";
  Status st = WriteAndRename(tmp, path, data, mode);
  // A half-written temporary file would only mislead whoever looks.
  if (!st) ::unlink(tmp.c_str());
  return st;
}

namespace {

Status WriteAndRename(const std::string& tmp, const std::string& path, std::string_view data,
                      mode_t mode) {
  // O_NOFOLLOW | O_NONBLOCK: whatever sits at the temporary name (a link, a
  // FIFO) must neither redirect the write nor hang it.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + tmp));
  // A temporary file left by an earlier failure keeps its old mode on open;
  // the new content must never be readable by others.
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno(err, "chmod " + tmp));
  }
  if (auto st = WriteAll(fd, data, tmp); !st) {
    ::close(fd);
    return st;
  }
  // Flushing before the rename keeps the final name from ever pointing at data not yet on the
  // disk.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno(err, "sync " + tmp));
  }
  if (::close(fd) != 0) return Fail(Error::FromErrno(errno, "close " + tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Fail(Error::FromErrno(errno, "rename " + tmp + " " + path));
  }
  // The rename is durable only once the directory itself reaches the disk.
  int dfd = ::open(DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failure to open or sync the directory is not reported; the file is already in place.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

}  // namespace

// An existing directory returns at once and an existing non-directory fails with ENOTDIR.
// Otherwise parents are made first by recursion, which stops at "." or "/": for "a/b/c" with
// nothing present, "a", "a/b" and "a/b/c" are created in that order.
Status MakeDirs(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno(ENOTDIR, "mkdir " + path));
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = MakeDirs(parent, mode); !s) return s;
  }
  // EEXIST is tolerated since the directory may appear between the stat and this call; the stat
  // below confirms what is there.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(Error::FromErrno(errno, "mkdir " + path));
  }
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(Error::FromErrno(ENOTDIR, "mkdir " + path));
  }
  return Ok();
}

// "/a" and "/a/" both join with "b" to "/a/b"; an empty dir gives the name alone.
std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home);
  struct passwd pw;
  struct passwd* result = nullptr;
  char buf[4096];
  // getpwuid_r returns its error number rather than setting errno, so rc goes to FromErrno; a user
  // with no entry gives a null result and no error.
  int rc = ::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &result);
  if (rc != 0) return Fail(Error::FromErrno(rc, "look up home directory"));
  if (result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] == '\0') {
    return Fail("$HOME is not defined");
  }
  return std::string(result->pw_dir);
}

}  // namespace corvane
