/*
 * Tests SplitToFit and BatchBodyBytes against bodies written by WriteBatch. The counted size must
 * match the written size exactly, and a batch within the limit must stay whole. Larger batches
 * must split into parts that each fit, with every turn sent once and in order. A turn too large
 * for any request must be reported as skipped.
 */
#include "uploader/batch_split.h"

#include <gtest/gtest.h>

#include "uploader/operations.h"

namespace corvane::uploader {
namespace {

// Each turn gets the dedup key id-msg-i; model_bytes sets the length of its model string, which is
// how the tests make turns larger.
parser::Session MakeSession(const std::string& id, int turns, size_t model_bytes = 10) {
  parser::Session s;
  s.SessionUUID = id;
  s.ProjectPath = "/work/" + id;
  s.Source = "interactive";
  for (int i = 0; i < turns; ++i) {
    parser::Turn& t = s.Turns.emplace_back();
    t.DedupKey = id + "-msg-" + std::to_string(i);
    t.Model = std::string(model_bytes, 'm');
    t.OutputTokens = i;
    t.SourceLines = 1;
  }
  s.StartedAt = "2025-01-01T00:00:00Z";
  return s;
}

// Written with machine 42 and version "0.1.0", as in every call in these tests, so two session
// lists can be compared byte for byte.
std::string Body(const std::vector<parser::Session>& sessions) {
  Batch b;
  b.BatchID = "1-1";
  b.Sessions = sessions;
  json::Writer w;
  WriteBatch(w, b, 42, "0.1.0");
  return w.Take();
}

// Every part within the limit, every turn sent once in its order, each part
// of a session carrying the same session record, and SessionsDone right.
void ExpectFaithfulSplit(const std::vector<parser::Session>& input, const SplitBatches& out,
                         int64_t limit) {
  std::vector<std::string> sent, expected;
  for (const parser::Session& s : input) {
    for (const parser::Turn& t : s.Turns) expected.push_back(t.DedupKey);
  }
  // Skipped turns are removed from what must be sent, so the order check below covers only the
  // turns that fit.
  for (const SkippedTurn& t : out.Skipped) std::erase(expected, t.DedupKey);
  size_t done = 0;
  for (const BatchPart& part : out.Parts) {
    EXPECT_FALSE(part.Sessions.empty());
    // BatchBodyBytes counts with the longest batch id, so a part within this count is within the
    // limit whatever id it is given.
    EXPECT_LE(BatchBodyBytes(part.Sessions, 42, "0.1.0"), limit);
    EXPECT_GE(part.SessionsDone, done);
    done = part.SessionsDone;
    for (const parser::Session& s : part.Sessions) {
      const parser::Session* original = nullptr;
      for (const parser::Session& in : input) {
        if (in.SessionUUID == s.SessionUUID) original = &in;
      }
      ASSERT_NE(original, nullptr);
      EXPECT_EQ(s.ProjectPath, original->ProjectPath);
      EXPECT_EQ(s.StartedAt, original->StartedAt);
      for (const parser::Turn& t : s.Turns) sent.push_back(t.DedupKey);
    }
  }
  EXPECT_EQ(done, input.size());
  EXPECT_EQ(sent, expected);
}

// The size is counted turn by turn, never by writing a whole session, so it
// must come out exactly as the written body, with every member of a session
// set (the longest batch id that the cycle makes stands in for any).
TEST(SplitToFitTest, BodyBytesAreCountedExactly) {
  parser::Session full = MakeSession("f", 3);
  // Backslashes, quotes and a newline are escaped when written as JSON, making the written path
  // longer than its characters; the count must follow that.
  full.ProjectPath = "C:\\work\\\"quoted\"\n";
  full.PathRedacted = true;
  full.EndedAt = "2025-01-01T01:00:00Z";
  full.Entrypoint = "sdk-cli";
  full.Source = "scheduled";
  full.CronJobName = "nightly";
  full.Turns[1].ToolCalls.push_back({"toolu_1", "Bash", "2025-01-01T00:00:01Z", 5, true, 100});
  // A session with no turns covers the empty turn list, which is written as null rather than as a
  // list.
  parser::Session empty = MakeSession("e", 0);
  for (const std::vector<parser::Session>& sessions :
       {std::vector<parser::Session>{full}, {empty}, {full, empty, MakeSession("g", 1)}}) {
    Batch b;
    b.BatchID = "-9223372036854775808-18446744073709551615";
    b.Sessions = sessions;
    json::Writer w;
    WriteBatch(w, b, 42, "0.1.0");
    EXPECT_EQ(BatchBodyBytes(sessions, 42, "0.1.0"), static_cast<int64_t>(w.Take().size()));
  }
}

TEST(SplitToFitTest, ABatchWithinTheLimitIsSentWhole) {
  std::vector<parser::Session> input = {MakeSession("a", 3), MakeSession("b", 2)};
  const int64_t exact = BatchBodyBytes(input, 42, "0.1.0");
  // The limit equals the body size exactly, the boundary case that must still send the batch
  // whole.
  SplitBatches out = SplitToFit(input, exact, 42, "0.1.0");
  ASSERT_EQ(out.Parts.size(), 1u);
  EXPECT_EQ(Body(out.Parts[0].Sessions), Body(input));
  EXPECT_EQ(out.Parts[0].SessionsDone, 2u);
  // An empty input yields no part at all rather than an empty batch.
  EXPECT_TRUE(SplitToFit({}, 100, 42, "0.1.0").Parts.empty());
}

TEST(SplitToFitTest, LargerBatchesSplitBetweenSessionsThenBetweenTurns) {
  struct Case {
    const char* name;
    std::vector<parser::Session> input;
    int64_t limit;
    size_t min_parts;
  } cases[] = {
      {"between sessions", {MakeSession("a", 5), MakeSession("b", 5), MakeSession("c", 5)}, 2000, 2},
      {"one session larger than the limit", {MakeSession("big", 200)}, 3000, 5},
      {"small sessions around a large one",
       {MakeSession("a", 2), MakeSession("big", 100), MakeSession("c", 2)}, 2500, 3},
      {"many sessions, tight limit", {MakeSession("a", 1), MakeSession("b", 1), MakeSession("c", 1),
                                      MakeSession("d", 1), MakeSession("e", 1)}, 600, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SplitBatches out = SplitToFit(c.input, c.limit, 42, "0.1.0");
    // min_parts is a floor, not an exact count, so the test holds however the splitter packs each
    // part.
    EXPECT_GE(out.Parts.size(), c.min_parts);
    EXPECT_TRUE(out.Skipped.empty());
    ExpectFaithfulSplit(c.input, out, c.limit);
  }
}

TEST(SplitToFitTest, ATurnLargerThanAnyRequestIsSkipped) {
  std::vector<parser::Session> input = {MakeSession("a", 3)};
  // A 5000-byte model string makes turn 1 larger than the 2000-byte limit on its own, while turns
  // 0 and 2 still fit and are sent.
  input[0].Turns[1].Model = std::string(5000, 'x');
  SplitBatches out = SplitToFit(input, 2000, 42, "0.1.0");
  ASSERT_EQ(out.Skipped.size(), 1u);
  EXPECT_EQ(out.Skipped[0].DedupKey, "a-msg-1");
  EXPECT_EQ(out.Skipped[0].SessionUUID, "a");
  // The reported size is the turn's whole written size, so it exceeds the model string's 5000
  // bytes.
  EXPECT_GT(out.Skipped[0].Bytes, 5000);
  ExpectFaithfulSplit(input, out, 2000);

  // A session whose every turn is too large leaves no part behind.
  std::vector<parser::Session> hopeless = {MakeSession("h", 1, 5000)};
  SplitBatches none = SplitToFit(hopeless, 2000, 42, "0.1.0");
  EXPECT_TRUE(none.Parts.empty());
  EXPECT_EQ(none.Skipped.size(), 1u);
}

}  // namespace
}  // namespace corvane::uploader
