/*
 * Tests the Claude directory lookup and the transcript listing against real folders built in
 * temporary directories. ScopedEnv controls HOME and CLAUDE_CONFIG_DIR for one test. SetModTime
 * pins file times so that sort order is fixed, and Paths reduces a listing to the paths it
 * compares. The permission test lists in a forked child that drops root first, and reads the
 * result back through a pipe.
 */
#include "discover/paths.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>

#include "util/temp_dir.h"

namespace corvane::discover {
namespace {

namespace fs = std::filesystem;

// Sets or unsets an environment variable for one test and restores it after.
class ScopedEnv {
 public:
  // The old value is copied before setenv or unsetenv runs, because the pointer getenv returned
  // may not stay valid once the environment changes.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty when the variable was unset, so the destructor unsets it again rather than setting it to
  // an empty string.
  std::optional<std::string> old_;
};

// Both the access and modification times become whole seconds. AT_SYMLINK_NOFOLLOW changes a link
// itself rather than its target, which lets the linked-transcript test give a link its own time,
// one that must be ignored.
void SetModTime(const std::string& path, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::vector<std::string> Paths(const std::vector<Transcript>& list) {
  std::vector<std::string> out;
  for (const Transcript& t : list) out.push_back(t.Path);
  return out;
}

TEST(ClaudeDirTest, FallsBackToDotClaudeInHome) {
  TempDir home;
  fs::create_directory(home.Join(".claude"));
  ScopedEnv h("HOME", home.path().c_str());
  ScopedEnv c("CLAUDE_CONFIG_DIR", nullptr);
  auto dir = ClaudeDir("");
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, home.Join(".claude"));

  ScopedEnv empty("CLAUDE_CONFIG_DIR", "");  // empty counts as unset
  EXPECT_EQ(ClaudeDir("").value(), home.Join(".claude"));
}

TEST(ClaudeDirTest, GivenWinsOverEnvironmentAndMustBeADirectory) {
  TempDir tmp;
  fs::create_directory(tmp.Join("env"));
  fs::create_directory(tmp.Join("given"));
  std::string file = tmp.Write("file", "x");
  ScopedEnv c("CLAUDE_CONFIG_DIR", tmp.Join("env").c_str());

  EXPECT_EQ(ClaudeDir(tmp.Join("given")).value(), tmp.Join("given"));
  EXPECT_EQ(ClaudeDir("").value(), tmp.Join("env"));

  auto bad = ClaudeDir(file);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), file + " is not a directory");
}

// Once CLAUDE_CONFIG_DIR is set, its failure is returned and ~/.claude is never tried, though it
// exists here; the error still reports IsNotExist.
TEST(ClaudeDirTest, MissingEnvironmentDirectoryIsAnErrorEvenWithDotClaude) {
  TempDir home;
  fs::create_directory(home.Join(".claude"));
  ScopedEnv h("HOME", home.path().c_str());
  std::string missing = home.Join("nowhere");
  ScopedEnv c("CLAUDE_CONFIG_DIR", missing.c_str());
  auto dir = ClaudeDir("");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "Claude Code directory not found at " + missing + ": stat " +
                                       missing + ": no such file or directory");
  EXPECT_TRUE(dir.error().IsNotExist());
}

// The given path passes through a symbolic link and a .. step and ends in a slash, yet comes back
// byte for byte, not normalised.
TEST(ClaudeDirTest, PathIsReturnedUnchangedAndLinksAreFollowed) {
  TempDir tmp;
  fs::create_directory(tmp.Join("real"));
  fs::create_directory_symlink(tmp.Join("real"), tmp.Join("link"));
  std::string given = tmp.Join("link/../link/");
  EXPECT_EQ(verifyDir(given).value(), given);
  EXPECT_EQ(ProjectsDir("/a/b"), "/a/b/projects");
}

// Three cases: no projects entry, projects as a regular file, and projects as a symbolic link to a
// folder that holds a transcript. Each gives an empty list, since the walk does not follow links
// into folders.
TEST(FindTranscriptsTest, NoUsableProjectsFolderGivesEmptyList) {
  TempDir none, file, link;
  file.Write("projects", "not a folder");
  fs::create_directory(link.Join("target"));
  link.Write("target/a.jsonl", "{}\n");
  fs::create_directory_symlink(link.Join("target"), link.Join("projects"));
  for (const TempDir* d : {&none, &file, &link}) {
    auto list = FindTranscripts(d->path());
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_TRUE(list->empty()) << d->path();
  }
}

TEST(FindTranscriptsTest, ListsJsonlAtAnyDepthAndNothingElse) {
  TempDir tmp;
  std::string p = tmp.Join("projects");
  tmp.Write("projects/top.jsonl", "{}\n");
  tmp.Write("projects/a/one.jsonl", "{}\n");
  tmp.Write("projects/a/b/c/three.jsonl", "{}\n");
  tmp.Write("projects/a/.jsonl", "{}\n");
  tmp.Write("projects/a/x.JSONL", "{}\n");
  tmp.Write("projects/a/x.jsonl.bak", "{}\n");
  tmp.Write("projects/w.jsonl/inside.txt", "");
  ::mkfifo(tmp.Join("projects/a/pipe.jsonl").c_str(), 0600);
  // All four files share one time, so the path decides the order: a/.jsonl comes before a/b
  // because '.' sorts before 'b' in byte order, and a/one comes before top because 'a' sorts
  // before 't'.
  for (const char* f : {"top.jsonl", "a/one.jsonl", "a/b/c/three.jsonl", "a/.jsonl"}) {
    SetModTime(p + "/" + f, 1700000000);
  }
  auto list = FindTranscripts(tmp.path());
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(Paths(*list), (std::vector<std::string>{p + "/a/.jsonl", p + "/a/b/c/three.jsonl",
                                                    p + "/a/one.jsonl", p + "/top.jsonl"}));
  EXPECT_EQ((*list)[0].Size, 3);
  EXPECT_EQ((*list)[0].ModTime, 1700000000);
}

// b.jsonl and z/c.jsonl tie on time and are ordered by their full paths, so b comes first although
// c lies in a deeper folder.
TEST(FindTranscriptsTest, OrdersByModificationTimeThenPath) {
  TempDir tmp;
  std::string p = tmp.Join("projects");
  tmp.Write("projects/a.jsonl", "");
  tmp.Write("projects/b.jsonl", "");
  tmp.Write("projects/z/c.jsonl", "");
  SetModTime(p + "/a.jsonl", 1700000300);  // newest, though first by name
  SetModTime(p + "/b.jsonl", 1700000100);
  SetModTime(p + "/z/c.jsonl", 1700000100);
  auto list = FindTranscripts(tmp.path()).value();
  EXPECT_EQ(Paths(list), (std::vector<std::string>{p + "/b.jsonl", p + "/z/c.jsonl", p + "/a.jsonl"}));
}

// Only the link to a file is listed, with the target's 11 bytes and time. The dangling link and
// both folder links are left out, even the one named *.jsonl, and inner.jsonl behind them is never
// reached.
TEST(FindTranscriptsTest, LinkedTranscriptTakesTheTargetsSizeAndTime) {
  TempDir tmp;
  std::string p = tmp.Join("projects");
  std::string target = tmp.Write("elsewhere/real.jsonl", "0123456789\n");
  SetModTime(target, 1700000500);
  fs::create_directories(p);
  fs::create_symlink(target, p + "/linked.jsonl");
  SetModTime(p + "/linked.jsonl", 1600000000);  // the link's own time is not used
  fs::create_symlink(tmp.Join("missing.jsonl"), p + "/dangling.jsonl");
  tmp.Write("elsewhere/dir/inner.jsonl", "{}\n");
  fs::create_directory_symlink(tmp.Join("elsewhere/dir"), p + "/dirlink");
  fs::create_directory_symlink(tmp.Join("elsewhere/dir"), p + "/dirlink.jsonl");

  auto list = FindTranscripts(tmp.path()).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Path, p + "/linked.jsonl");
  EXPECT_EQ(list[0].Size, 11);
  EXPECT_EQ(list[0].ModTime, 1700000500);
}

// Runs FindTranscripts as an unprivileged user when the test runs as root,
// since root lists any folder whatever its permissions. Returns the paths
// found, one per line.
std::string FindAsUnprivileged(const std::string& claudeDir) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group is dropped before the user, because after setuid the process could no longer
    // change its group. A failed switch exits with 2.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    std::string out;
    auto list = FindTranscripts(claudeDir);
    if (!list) out = "error: " + list.error().message();
    for (const Transcript& t : list.value_or(std::vector<Transcript>{})) out += t.Path + "\n";
    if (::write(fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) ::_exit(3);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // The read returns 0 only once every write end is closed. The parent closed its own copy above,
  // so the loop ends when the child exits.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return out;
}

TEST(FindTranscriptsTest, UnreadableFolderIsSkipped) {
  TempDir tmp;
  std::string p = tmp.Join("projects");
  tmp.Write("projects/ok/a.jsonl", "");
  tmp.Write("projects/locked/b.jsonl", "");
  tmp.Write("projects/locked/sub/c.jsonl", "");
  // These folders are made searchable for others, whatever mode the temporary directory was
  // created with, so that the child can reach them. Only locked is shut, and that hides
  // sub/c.jsonl as well, though sub itself is open.
  for (const std::string& d : {tmp.path(), p, p + "/ok", p + "/locked/sub"}) {
    ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  }
  ASSERT_EQ(::chmod((p + "/ok/a.jsonl").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((p + "/locked").c_str(), 0), 0);
  EXPECT_EQ(FindAsUnprivileged(tmp.path()), p + "/ok/a.jsonl\n");
}

}  // namespace
}  // namespace corvane::discover
