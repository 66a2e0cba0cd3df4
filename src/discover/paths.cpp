#include "discover/paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "util/file_util.h"

namespace corvane::discover {

namespace {

bool EndsWithJsonl(std::string_view name) {
  constexpr std::string_view kSuffix = ".jsonl";
  return name.size() >= kSuffix.size() &&
         name.substr(name.size() - kSuffix.size()) == kSuffix;
}

struct Entry {
  std::string name;
  unsigned char type;  // d_type; DT_UNKNOWN on file systems that do not tell
};

// Reads the whole folder before anything in it is looked at, so that a folder
// whose listing fails part way contributes nothing rather than a random part.
bool ListFolder(const std::string& path, std::vector<Entry>* entries) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  bool ok = true;
  for (;;) {
    errno = 0;
    struct dirent* d = ::readdir(dir);
    if (d == nullptr) {
      ok = errno == 0;
      break;
    }
    std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    entries->push_back({std::string(name), d->d_type});
  }
  ::closedir(dir);
  return ok;
}

// A *.jsonl entry becomes a transcript when it is a regular file or a link to
// one. Other kinds (a FIFO would block the reader forever) and dangling links
// are passed over, like files that vanished since the listing.
void AddTranscript(const std::string& path, std::vector<Transcript>* out) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) return;
  if (!S_ISREG(st.st_mode)) return;
  out->push_back({path, static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec)});
}

bool IsRealFolder(const std::string& path, unsigned char type) {
  if (type != DT_UNKNOWN) return type == DT_DIR;
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void Walk(const std::string& folder, std::vector<Transcript>* out) {
  std::vector<Entry> entries;
  if (!ListFolder(folder, &entries)) return;
  for (const Entry& e : entries) {
    std::string path = JoinPath(folder, e.name);
    if (IsRealFolder(path, e.type)) {
      Walk(path, out);
    } else if (EndsWithJsonl(e.name)) {
      AddTranscript(path, out);
    }
  }
}

}  // namespace

Result<std::string> verifyDir(std::string_view path) {
  std::string p(path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    return Fail(Error::Wrap("Claude Code directory not found at " + p + ": ",
                            Error::FromErrno(errno, "stat " + p)));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(p + " is not a directory");
  return p;
}

Result<std::string> ClaudeDir(std::string_view given) {
  if (!given.empty()) return verifyDir(given);
  const char* env = std::getenv("CLAUDE_CONFIG_DIR");
  if (env != nullptr && env[0] != '\0') return verifyDir(env);
  auto home = HomeDir();
  if (!home) return Fail(Error::Wrap("cannot determine home directory: ", home.error()));
  return verifyDir(JoinPath(*home, ".claude"));
}

std::string ProjectsDir(std::string_view claudeDir) { return JoinPath(claudeDir, "projects"); }

Result<std::vector<Transcript>> FindTranscripts(std::string_view claudeDir) {
  std::vector<Transcript> out;
  std::string root = ProjectsDir(claudeDir);
  // The projects folder itself is only entered when it is a real folder: a
  // missing one, a file or a link there all give an empty list.
  struct stat st;
  if (::lstat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) Walk(root, &out);
  std::sort(out.begin(), out.end(), [](const Transcript& a, const Transcript& b) {
    if (a.ModTime != b.ModTime) return a.ModTime < b.ModTime;
    return a.Path < b.Path;
  });
  return out;
}

}  // namespace corvane::discover
