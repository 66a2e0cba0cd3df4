/*
 * Keeps per-transcript read positions in state.json and decides from them where reading resumes.
 * Load decodes the file into a path-keyed map. ResumeOffset, Commit and Forget read and change
 * that map during a cycle, and Save writes Encode's text back with mode 0600. SetAside renames the
 * file away so the next Load finds nothing, and HashFirstKB gives the fingerprint that
 * ResumeOffset compares.
 */
#include "state/state.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/file_util.h"
#include "util/json_reader.h"
#include "util/json_writer.h"

namespace corvane::state {

namespace {

// Unknown keys are skipped, and keys that are absent keep the FileState defaults.
Status DecodeFileState(json::Value& v, FileState* fs) {
  return v.ReadObject([&](std::string_view key, json::Value& m) -> Status {
    if (json::KeyIs(key, "size_bytes")) return m.ReadInt(&fs->SizeBytes);
    if (json::KeyIs(key, "mtime")) return m.ReadInt(&fs->ModTime);
    if (json::KeyIs(key, "last_offset")) return m.ReadInt(&fs->LastOffset);
    if (json::KeyIs(key, "first_1kb_hash")) return m.ReadString(&fs->FirstKBHash);
    return m.Skip();
  });
}

}  // namespace

std::string Encode(const State& s) {
  json::Writer w(json::Writer::Style::kIndented);
  w.BeginObject();
  w.Key("files");
  w.BeginObject();
  // Iterating the std::map gives entries sorted by path, whatever order Commit saw them in.
  for (const auto& [path, fs] : s.Files) {
    w.Key(path);
    w.BeginObject();
    w.Member("size_bytes", fs.SizeBytes);
    w.Member("mtime", fs.ModTime);
    w.Member("last_offset", fs.LastOffset);
    w.Member("first_1kb_hash", fs.FirstKBHash);
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  return w.Take();
}

State Load(const std::string& dir) {
  auto text = ReadRegularFile(JoinPath(dir, "state.json"));
  if (!text) return State{};
  State s;
  bool have_files = false;
  auto st = json::DecodeObject(*text, [&](std::string_view key, json::Value& v) -> Status {
    if (!json::KeyIs(key, "files")) return v.Skip();
    // A repeated "files" key replaces whatever an earlier one decoded.
    s.Files.clear();
    bool was_null = false;
    auto r = v.ReadObject(
        [&](std::string_view path, json::Value& entry) -> Status {
          // Keys of the map are paths: taken exactly, a repeated one wins.
          std::string p(path);
          FileState fs;
          if (auto d = DecodeFileState(entry, &fs); !d) return d;
          s.Files[p] = std::move(fs);
          return Ok();
        },
        &was_null);
    // A null "files" leaves have_files false, as a missing one does, and so gives the empty state.
    have_files = !was_null;
    return r;
  });
  // Any decode error drops every entry read so far, so a partial state is never returned.
  if (!st || !have_files) return State{};
  return s;
}

Status State::Save(const std::string& dir) const {
  return ReplaceFile(JoinPath(dir, "state.json"), Encode(*this), 0600);
}

int64_t State::ResumeOffset(const std::string& path, int64_t size, const std::string& hash) const {
  auto it = Files.find(path);
  if (it == Files.end()) return 0;
  const FileState& fs = it->second;
  // With a saved size of 1000 and offset of 1000, a current size of 900 means the file was cut
  // short and reading restarts at 0, while 1200 resumes at 1000. Hashes are compared only when
  // both are non-empty.
  if (size < fs.SizeBytes) return 0;
  if (!fs.FirstKBHash.empty() && !hash.empty() && fs.FirstKBHash != hash) return 0;
  if (fs.LastOffset > size) return 0;
  return fs.LastOffset;
}

void State::Commit(const std::string& path, int64_t size, int64_t mtime, int64_t offset,
                   const std::string& hash) {
  Files[path] = FileState{size, mtime, offset, hash};
}

void State::Forget(const std::unordered_set<std::string>& keep) {
  for (auto it = Files.begin(); it != Files.end();) {
    if (keep.contains(it->first)) {
      ++it;
    } else {
      it = Files.erase(it);
    }
  }
}

Result<std::string> SetAside(const std::string& dir, const std::string& suffix) {
  std::string current = JoinPath(dir, "state.json");
  struct stat st;
  if (::lstat(current.c_str(), &st) != 0) {
    // A missing state.json is not an error; the empty text says that nothing was moved.
    if (errno == ENOENT) return std::string();
    return Fail(Error::FromErrno(errno, "stat " + current));
  }
  std::string aside = current + "." + suffix;
  // With suffix "t" this tries state.json.t, then state.json.t-2, then state.json.t-3, until lstat
  // finds nothing, so earlier copies survive.
  for (int n = 2; ::lstat(aside.c_str(), &st) == 0; ++n) {
    aside = current + "." + suffix + "-" + std::to_string(n);
  }
  if (::rename(current.c_str(), aside.c_str()) != 0) {
    return Fail(Error::FromErrno(errno, "rename " + current));
  }
  // The positions name every transcript; they stay the owner's alone.
  ::chmod(aside.c_str(), 0600);
  return aside;
}

Result<std::string> HashFirstKB(const std::string& path) {
  // O_NONBLOCK: a FIFO named like a transcript must not hang the agent.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  unsigned char buf[1024];
  ssize_t n;
  // A single read of at most 1024 bytes, repeated only when a signal interrupts it; a shorter file
  // is hashed over the bytes it has.
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno(err, "read " + path));
  }
  ::close(fd);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(buf, static_cast<size_t>(n), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * SHA256_DIGEST_LENGTH, '0');
  for (size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace corvane::state
