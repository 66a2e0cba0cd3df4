/*
 * Tests that a failed ReplaceFile leaves no temporary file and never writes through a link, and
 * that ReadRegularFile refuses FIFOs and directories and reports missing files as not existing.
 */
#include "util/file_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/temp_dir.h"

namespace corvane {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(ReplaceFileTest, AFailedReplacementLeavesNoTemporaryFile) {
  TempDir dir;
  // A non-empty directory at the final name: the rename fails.
  dir.Write("target/inside", "x");
  const std::string target = dir.Join("target");
  // The failure comes at the rename, after the temporary file was written, so its removal is what
  // is under test.
  ASSERT_FALSE(ReplaceFile(target, "new content", 0600));
  EXPECT_FALSE(Exists(target + ".tmp"));
  EXPECT_EQ(dir.Read("target/inside"), "x");

  // A link at the temporary name is neither followed nor kept.
  dir.Write("elsewhere", "keep");
  ASSERT_EQ(::symlink(dir.Join("elsewhere").c_str(), dir.Join("file.tmp").c_str()), 0);
  // O_NOFOLLOW makes the open fail on the link; the cleanup then unlinks the link itself, which is
  // why the next ReplaceFile succeeds.
  ASSERT_FALSE(ReplaceFile(dir.Join("file"), "new", 0600));
  EXPECT_FALSE(Exists(dir.Join("file.tmp")));
  EXPECT_EQ(dir.Read("elsewhere"), "keep");
  EXPECT_TRUE(ReplaceFile(dir.Join("file"), "new", 0600));
  EXPECT_EQ(dir.Read("file"), "new");
}

TEST(ReadRegularFileTest, OnlyRegularFilesAreRead) {
  TempDir dir;
  dir.Write("plain", "text");
  EXPECT_EQ(*ReadRegularFile(dir.Join("plain")), "text");
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  auto fifo = ReadRegularFile(dir.Join("fifo"));
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "read " + dir.Join("fifo") + ": not a regular file");
  EXPECT_FALSE(ReadRegularFile(dir.path()));
  auto missing = ReadRegularFile(dir.Join("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
}

}  // namespace
}  // namespace corvane
