/*
 * Checks state persistence end to end in temporary directories. Load must turn every broken or odd
 * state.json into an empty state, and Save must write an exact indented form with mode 0600. The
 * tests also cover the key rules Load follows, ResumeOffset's decisions, Forget, HashFirstKB's
 * fingerprint and SetAside's numbered backups.
 */
#include "state/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "util/temp_dir.h"

namespace corvane::state {
namespace {

// The hex digest that HashFirstKB must give for an empty file.
constexpr char kEmptySha[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(StateTest, LoadToleratesAnythingBroken) {
  // One hundred thousand nested brackets inside an entry; Load must still come back with an empty
  // state.
  const std::string deep =
      R"({"files": {"a": {"x": )" + std::string(100000, '[') + std::string(100000, ']') + "}}}";
  // Most texts are broken in one way: not JSON, a non-object "files" or entry, a fractional or
  // overflowing integer, or extra bytes before the object. An empty file, {} and a null or empty
  // "files" give the empty state without being broken.
  const std::string texts[] = {"", "{}", R"({"files": null})", R"({"files": {}})", "not json",
                         R"({"files": []})", R"({"files": {"a": {"size_bytes": 1.5}}})",
                         R"({"files": {"a": 1}})", "\xEF\xBB\xBF{\"files\":{}}",
                         R"({"files": {"a": {"last_offset": 99999999999999999999}}})", deep};
  for (const std::string& text : texts) {
    TempDir dir;
    dir.Write("state.json", text);
    EXPECT_TRUE(Load(dir.path()).Files.empty()) << text.substr(0, 80);
  }
  TempDir missing;
  EXPECT_TRUE(Load(missing.path()).Files.empty());
}

TEST(StateTest, SaveLoadRoundTripAndExactForm) {
  TempDir dir;
  State s;
  s.Commit("/p/b.jsonl", 10, 20, 10, "h2");
  s.Commit("/p/a&.jsonl", 1, 2, 1, "");
  ASSERT_TRUE(s.Save(dir.path()));
  EXPECT_EQ(dir.Read("state.json"),
            "{\n"
            "  \"files\": {\n"
            "    \"/p/a\\u0026.jsonl\": {\n"
            "      \"size_bytes\": 1,\n"
            "      \"mtime\": 2,\n"
            "      \"last_offset\": 1,\n"
            "      \"first_1kb_hash\": \"\"\n"
            "    },\n"
            "    \"/p/b.jsonl\": {\n"
            "      \"size_bytes\": 10,\n"
            "      \"mtime\": 20,\n"
            "      \"last_offset\": 10,\n"
            "      \"first_1kb_hash\": \"h2\"\n"
            "    }\n"
            "  }\n"
            "}");
  struct stat st;
  ASSERT_EQ(::stat(dir.Join("state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file may be left beside state.json after Save.
  EXPECT_NE(::stat(dir.Join("state.json.tmp").c_str(), &st), 0);
  EXPECT_EQ(Load(dir.path()).Files, s.Files);

  // An empty state still writes an empty files object rather than nothing.
  State empty;
  ASSERT_TRUE(empty.Save(dir.path()));
  EXPECT_EQ(dir.Read("state.json"), "{\n  \"files\": {}\n}");
}

TEST(StateTest, LoadConventions) {
  TempDir dir;
  // The upper-case FILES key must be accepted, since two entries come out. The later "/a" replaces
  // the first one whole, so its size is 7 and its mtime 0, and "/b": null gives a default entry.
  dir.Write("state.json",
            R"({"FILES": {"/a": {"SIZE_BYTES": 5, "last_offset": 3, "extra": true},
                          "/a": {"size_bytes": 7, "last_offset": 7},
                          "/b": null}})");
  State s = Load(dir.path());
  ASSERT_EQ(s.Files.size(), 2u);
  EXPECT_EQ(s.Files["/a"], (FileState{7, 0, 7, ""}));
  EXPECT_EQ(s.Files["/b"], FileState{});
}

TEST(StateTest, ResumeOffset) {
  State s;
  s.Commit("same", 1000, 0, 1000, "h");
  s.Commit("beyond", 1000, 0, 1500, "h");
  s.Commit("nohash", 1000, 0, 700, "");
  // Each case gives a path, current size, current hash and expected offset. "same" keeps 1000 when
  // grown to 1200 and restarts when shrunk to 900, and an empty current hash skips the hash check.
  // "beyond" stored 1500, past a 1200-byte file.
  struct Case {
    const char* path;
    int64_t size;
    const char* hash;
    int64_t want;
  } cases[] = {
      {"unknown", 10, "h", 0},   {"same", 1000, "h", 1000}, {"same", 1200, "h", 1000},
      {"same", 900, "h", 0},     {"same", 1000, "x", 0},    {"same", 1000, "", 1000},
      {"beyond", 1200, "h", 0},  {"nohash", 1000, "z", 700},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.ResumeOffset(c.path, c.size, c.hash), c.want) << c.path << " " << c.size;
  }
}

TEST(StateTest, Forget) {
  State s;
  s.Commit("a", 1, 1, 1, "");
  s.Commit("b", 1, 1, 1, "");
  s.Forget({"a", "b"});
  EXPECT_EQ(s.Files.size(), 2u);
  s.Forget({"b"});
  EXPECT_EQ(s.Files.count("a"), 0u);
  s.Forget({});
  EXPECT_TRUE(s.Files.empty());
}

TEST(StateTest, HashFirstKB) {
  TempDir dir;
  auto empty = HashFirstKB(dir.Write("empty", ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, kEmptySha);
  std::string big(5000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  auto whole = HashFirstKB(dir.Write("big", big));
  auto head = HashFirstKB(dir.Write("head", big.substr(0, 1024)));
  auto shorter = HashFirstKB(dir.Write("shorter", big.substr(0, 1023)));
  ASSERT_TRUE(whole && head && shorter);
  // Only the first 1024 bytes count: a 5000-byte file hashes like its 1024-byte head but not like
  // a 1023-byte one.
  EXPECT_EQ(*whole, *head);
  EXPECT_NE(*whole, *shorter);
  EXPECT_EQ(whole->size(), 64u);
  auto missing = HashFirstKB(dir.Join("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
}

TEST(StateTest, SetAside) {
  TempDir dir;
  auto none = SetAside(dir.path(), "t");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");

  for (const char* want : {"state.json.t", "state.json.t-2", "state.json.t-3"}) {
    State s;
    s.Commit(std::string("/p/") + want, 10, 1, 10, "");
    ASSERT_TRUE(s.Save(dir.path()));
    ::chmod(dir.Join("state.json").c_str(), 0644);
    auto aside = SetAside(dir.path(), "t");
    ASSERT_TRUE(aside);
    EXPECT_EQ(*aside, dir.Join(want));
    EXPECT_EQ(dir.Read(want), Encode(s)) << "an earlier backup was overwritten";
    struct stat st;
    ASSERT_EQ(::stat(aside->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(Load(dir.path()).Files.empty());
  }
}

}  // namespace
}  // namespace corvane::state
