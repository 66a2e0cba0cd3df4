#include "parser/jsonl.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "util/json_reader.h"

namespace corvane::parser {

namespace {

using json::KeyIs;

// ---- Lines out of the stream ----

// Splits the stream into lines without ever holding more than kMaxLineBytes
// of one: a longer line is scanned to its end while being discarded.
class LineSplitter {
 public:
  enum class Kind { kLine, kTooLong, kEnd };

  explicit LineSplitter(ByteReader& in) : in_(in) { Allocate(kInitialCapacity); }

  // The next complete line. For kLine, *line is its text without the line
  // feed, followed in memory by at least json::Decoder::kPadding readable
  // bytes. *length counts the line feed too.
  Kind Next(std::string_view* line, size_t* length) {
    for (;;) {
      char* base = buf_.get();
      if (scan_ < end_) {
        if (const void* nl = std::memchr(base + scan_, '\n', end_ - scan_)) {
          size_t stop = static_cast<size_t>(static_cast<const char*>(nl) - base);
          *line = std::string_view(base + begin_, stop - begin_);
          *length = stop + 1 - begin_;
          begin_ = scan_ = stop + 1;
          return Kind::kLine;
        }
        scan_ = end_;
      }
      if (end_ - begin_ >= kMaxLineBytes) return DiscardLongLine(length) ? Kind::kTooLong : Kind::kEnd;
      if (eof_ || !Fill()) return Kind::kEnd;
    }
  }

 private:
  void Allocate(size_t capacity) {
    buf_.reset(new char[capacity + json::Decoder::kPadding]);
    cap_ = capacity;
    MarkEnd(0);
  }

  // The decoder reads up to kPadding bytes past a line's end, which may lie
  // beyond what was read; they must hold defined bytes. Cheaper than zeroing
  // the whole buffer for every transcript.
  void MarkEnd(size_t end) { std::memset(buf_.get() + end, ' ', json::Decoder::kPadding); }

  // Reads the next chunk after what the buffer holds, first making room
  // when less than a chunk is free at its end. The buffer is several chunks
  // long so that the unfinished line is moved to the front only once every
  // few reads; a line that outgrows it gets a bigger one (up to
  // kMaxLineBytes), and after it the buffer shrinks back, so one long line
  // does not keep its memory for the rest of the file. False at the end of
  // the stream or on a failed read, which ends the stream too.
  bool Fill() {
    if (cap_ - end_ < kReadChunkBytes) MakeRoom();
    auto got = in_.Read(buf_.get() + end_, std::min(kReadChunkBytes, cap_ - end_));
    if (!got || *got == 0) {
      eof_ = true;
      return false;
    }
    end_ += *got;
    MarkEnd(end_);
    return true;
  }

  void MakeRoom() {
    size_t pending = end_ - begin_;
    size_t capacity = kInitialCapacity;
    while (capacity < pending + kReadChunkBytes && capacity < kMaxLineBytes) capacity *= 2;
    if (capacity != cap_) {
      std::unique_ptr<char[]> old = std::move(buf_);
      Allocate(capacity);
      std::memcpy(buf_.get(), old.get() + begin_, pending);
    } else if (begin_ > 0) {
      std::memmove(buf_.get(), buf_.get() + begin_, pending);
    }
    scan_ -= begin_;
    begin_ = 0;
    end_ = pending;
  }

  // The buffer holds kMaxLineBytes without a line feed: drop them and keep
  // reading until the line ends. False when the stream ends first; the piece
  // is then neither consumed nor counted.
  bool DiscardLongLine(size_t* length) {
    size_t discarded = end_ - begin_;
    begin_ = end_ = scan_ = 0;
    for (;;) {
      auto got = eof_ ? Result<size_t>(0) : in_.Read(buf_.get(), std::min(kReadChunkBytes, cap_));
      if (!got || *got == 0) {
        eof_ = true;
        return false;
      }
      if (const void* nl = std::memchr(buf_.get(), '\n', *got)) {
        size_t stop = static_cast<size_t>(static_cast<const char*>(nl) - buf_.get());
        *length = discarded + stop + 1;
        begin_ = scan_ = stop + 1;
        end_ = *got;
        MarkEnd(end_);
        return true;
      }
      discarded += *got;
    }
  }

  static constexpr size_t kInitialCapacity = 4 * kReadChunkBytes;

  ByteReader& in_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;    // usable bytes; kPadding more are allocated
  size_t begin_ = 0;  // start of the unfinished line
  size_t end_ = 0;    // end of the bytes read
  size_t scan_ = 0;   // bytes before this hold no line feed of the unfinished line
  bool eof_ = false;
};

// ---- Decoding ----

// Holds the text of strings that contained escapes, for one line. Strings
// without escapes are read in place and need none.
class Scratch {
 public:
  std::string* Take() {
    if (used_ == pool_.size()) pool_.push_back(std::make_unique<std::string>());
    return pool_[used_++].get();
  }
  void GiveBack() { --used_; }
  void Reset() { used_ = 0; }

 private:
  std::vector<std::unique_ptr<std::string>> pool_;
  size_t used_ = 0;
};

Status ReadText(json::Value& v, std::string_view* out, Scratch& scratch) {
  std::string* s = scratch.Take();
  Status st = v.ReadStringView(out, s);
  if (!st || out->data() != s->data()) scratch.GiveBack();
  return st;
}

struct RawUsage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheCreationInputTokens = 0;
  int64_t CacheReadInputTokens = 0;
  std::string_view ServiceTier;
  int64_t ThinkingTokens = 0;
  int64_t Ephemeral1hInputTokens = 0;
  int64_t Ephemeral5mInputTokens = 0;
};

struct RawMessage {
  std::string_view ID;
  std::string_view Model;
  bool HasUsage = false;
  RawUsage Usage;
  std::vector<RawBlock> Blocks;
  bool EndsResponse = false;  // stop_reason says the response is complete

  void Clear() {
    ID = Model = {};
    HasUsage = false;
    EndsResponse = false;
    Usage = RawUsage{};
    Blocks.clear();
  }
};

struct RawLine {
  std::string_view Type;
  std::string_view SessionID;
  std::string_view RequestID;
  std::string_view Timestamp;
  std::string_view CWD;
  std::string_view Entrypoint;
  bool HasMessage = false;
  std::string_view MessageText;  // when decoded separately
};

Status DecodeUsage(json::Value& v, RawUsage* u, bool* present, Scratch& scratch) {
  *u = RawUsage{};
  bool was_null = false;
  Status st = v.ReadObject(
      [&](std::string_view key, json::Value& m) -> Status {
        if (KeyIs(key, "input_tokens")) return m.ReadInt(&u->InputTokens);
        if (KeyIs(key, "output_tokens")) return m.ReadInt(&u->OutputTokens);
        if (KeyIs(key, "cache_creation_input_tokens")) return m.ReadInt(&u->CacheCreationInputTokens);
        if (KeyIs(key, "cache_read_input_tokens")) return m.ReadInt(&u->CacheReadInputTokens);
        if (KeyIs(key, "service_tier")) return ReadText(m, &u->ServiceTier, scratch);
        if (KeyIs(key, "output_tokens_details")) {
          u->ThinkingTokens = 0;
          return m.ReadObject([&](std::string_view k, json::Value& d) -> Status {
            if (KeyIs(k, "thinking_tokens")) return d.ReadInt(&u->ThinkingTokens);
            return d.Skip();
          });
        }
        if (KeyIs(key, "cache_creation")) {
          u->Ephemeral1hInputTokens = u->Ephemeral5mInputTokens = 0;
          return m.ReadObject([&](std::string_view k, json::Value& d) -> Status {
            if (KeyIs(k, "ephemeral_1h_input_tokens")) return d.ReadInt(&u->Ephemeral1hInputTokens);
            if (KeyIs(k, "ephemeral_5m_input_tokens")) return d.ReadInt(&u->Ephemeral5mInputTokens);
            return d.Skip();
          });
        }
        return m.Skip();
      },
      &was_null);
  *present = !was_null;
  return st;
}

Status DecodeBlock(json::Value& v, RawBlock* b, Scratch& scratch) {
  return v.ReadObject([&](std::string_view key, json::Value& m) -> Status {
    if (KeyIs(key, "type")) return ReadText(m, &b->Type, scratch);
    if (KeyIs(key, "id")) return ReadText(m, &b->ID, scratch);
    if (KeyIs(key, "name")) return ReadText(m, &b->Name, scratch);
    if (KeyIs(key, "tool_use_id")) return ReadText(m, &b->ToolUseID, scratch);
    if (KeyIs(key, "is_error")) return m.ReadBool(&b->IsError);
    if (KeyIs(key, "content")) {
      std::string_view raw;
      Status st = m.ReadRaw(&raw);
      b->ContentBytes = static_cast<int64_t>(raw.size());
      return st;
    }
    return m.Skip();
  });
}

Status DecodeMessageMember(std::string_view key, json::Value& v, RawMessage* msg, Scratch& scratch) {
  if (KeyIs(key, "id")) return ReadText(v, &msg->ID, scratch);
  if (KeyIs(key, "model")) return ReadText(v, &msg->Model, scratch);
  if (KeyIs(key, "role")) {
    std::string_view role;
    return ReadText(v, &role, scratch);
  }
  if (KeyIs(key, "usage")) return DecodeUsage(v, &msg->Usage, &msg->HasUsage, scratch);
  if (KeyIs(key, "stop_reason")) {
    // Taken as written and never a type error: only the three texts that
    // end a response matter, and the member must not make lines malformed.
    std::string_view raw;
    Status st = v.ReadRaw(&raw);
    msg->EndsResponse = raw == "\"end_turn\"" || raw == "\"stop_sequence\"" || raw == "\"max_tokens\"";
    return st;
  }
  if (KeyIs(key, "content")) {
    msg->Blocks.clear();
    return v.ReadArray([&](json::Value& el) -> Status {
      msg->Blocks.emplace_back();
      return DecodeBlock(el, &msg->Blocks.back(), scratch);
    });
  }
  return v.Skip();
}

// ---- The parse ----

class Parser {
 public:
  Parser(const ParseOptions& options, json::Decoder& decoder) : options_(options), decoder_(decoder) {}

  // `start` is the line's offset in the file; the stats already count it.
  void Line(std::string_view text, int64_t start) {
    line_start_ = start;
    in_last_turn_ = false;
    scratch_.Reset();
    LineBody(text);
    if (!in_last_turn_) other_line_after_last_turn_ = true;
  }

 private:
  void LineBody(std::string_view text) {
    bool message_ok = DecodeLine(text);
    if (!line_ok_) {
      ++stats_.MalformedLines;
      return;
    }
    if (line_.Type == "user") {
      if (message_ok) UserLine();
      if (!message_ok || !carried_result_) last_turn_prompted_ = true;
    } else if (line_.Type == "assistant") {
      AssistantLine(message_ok);
    }
  }

 public:
  ParseResult Finish(int64_t end_offset) {
    if (options_.hold_open_tail) end_offset = DropOpenTail(end_offset);
    finish(sessions_.list, results_, starts_);
    ParseResult r;
    r.Sessions = std::move(sessions_.list);
    r.EndOffset = end_offset;
    r.Stats = stats_;
    return r;
  }

  ParseStats& stats() { return stats_; }

 private:
  // Decodes the line object and its message. Sets line_ok_; returns whether
  // the message decoded. The message is decoded in the same pass as the line
  // (nearly every line's message is what the records need); when that fails
  // inside the message, the line is decoded again with the message captured
  // as text and decoded on its own, so that a message that fails as a record
  // (a prompt whose content is text, say) leaves the line itself valid.
  bool DecodeLine(std::string_view text) {
    if (!options_.decode_message_separately) {
      bool failed_in_message = false;
      line_ok_ = DecodeLineObject(text, /*inline_message=*/true, &failed_in_message).has_value();
      if (line_ok_) return line_.HasMessage;
      if (!failed_in_message) return false;
      scratch_.Reset();
    }
    bool unused = false;
    line_ok_ = DecodeLineObject(text, /*inline_message=*/false, &unused).has_value();
    if (!line_ok_) return false;
    if (line_.Type != "user" && line_.Type != "assistant") return false;
    message_.Clear();
    if (!line_.HasMessage) return false;
    // The captured text lies inside the line, so the line's padding follows it.
    return decoder_
        .DecodeObject(line_.MessageText.data(), line_.MessageText.size(),
                      [&](std::string_view key, json::Value& v) {
                        return DecodeMessageMember(key, v, &message_, scratch_);
                      })
        .has_value();
  }

  Status DecodeLineObject(std::string_view text, bool inline_message, bool* failed_in_message) {
    line_ = RawLine{};
    message_.Clear();
    return decoder_.DecodeObject(text.data(), text.size(), [&](std::string_view key, json::Value& v) -> Status {
      if (KeyIs(key, "type")) return ReadText(v, &line_.Type, scratch_);
      if (KeyIs(key, "sessionId")) return ReadText(v, &line_.SessionID, scratch_);
      if (KeyIs(key, "requestId")) return ReadText(v, &line_.RequestID, scratch_);
      if (KeyIs(key, "timestamp")) return ReadText(v, &line_.Timestamp, scratch_);
      if (KeyIs(key, "cwd")) return ReadText(v, &line_.CWD, scratch_);
      if (KeyIs(key, "entrypoint")) return ReadText(v, &line_.Entrypoint, scratch_);
      if (KeyIs(key, "version")) {
        std::string_view version;
        return ReadText(v, &version, scratch_);
      }
      if (KeyIs(key, "isSidechain")) {
        bool sidechain;
        return v.ReadBool(&sidechain);
      }
      if (KeyIs(key, "message")) {
        line_.HasMessage = true;
        if (!inline_message) return v.ReadRaw(&line_.MessageText);
        message_.Clear();
        Status st = v.ReadObject([&](std::string_view k, json::Value& m) {
          return DecodeMessageMember(k, m, &message_, scratch_);
        });
        if (!st) *failed_in_message = true;
        return st;
      }
      return v.Skip();
    });
  }

  void UserLine() {
    bool parsed = false;
    Instant at;
    carried_result_ = false;
    for (const RawBlock& b : message_.Blocks) {
      if (b.Type != "tool_result" || b.ToolUseID.empty()) continue;
      carried_result_ = true;
      if (!parsed) {
        at = ParseRfc3339(line_.Timestamp);
        parsed = true;
      }
      results_.Insert(b.ToolUseID) = ResultInfo{b.ContentBytes, b.IsError, at};
    }
  }

  void AssistantLine(bool message_ok) {
    ++stats_.AssistantLines;
    if (!message_ok || message_.ID.empty()) {
      ++stats_.MalformedLines;
      return;
    }
    size_t session = ensureSession(sessions_, line_.SessionID, line_.CWD, line_.Entrypoint);
    if (Agg* agg = messages_.Find(message_.ID)) {
      Turn& turn = sessions_.list[agg->session].Turns[agg->turn];
      if (message_.EndsResponse) marks_[agg->ordinal].ended = true;
      in_last_turn_ = agg->ordinal + 1 == marks_.size();
      ++turn.SourceLines;
      // Claude Code writes a streamed response as several lines whose usage
      // is a snapshot taken while it streamed: output_tokens grows and only
      // the last line holds the final count. So the figures come from the
      // line with the highest output_tokens, the earliest of equals.
      if (message_.HasUsage && message_.Usage.OutputTokens > turn.OutputTokens) {
        SetUsage(&turn, message_.Usage);
      }
      collectTools(turn, message_.Blocks, line_.Timestamp, starts_, stats_);
      return;
    }
    // A message seen without usage makes no turn; a later line of it that
    // carries usage may still start one.
    if (!message_.HasUsage) return;
    std::vector<Turn>& turns = sessions_.list[session].Turns;
    Turn& turn = turns.emplace_back();
    Agg place{static_cast<uint32_t>(session), static_cast<uint32_t>(turns.size() - 1),
              static_cast<uint32_t>(marks_.size())};
    messages_.Insert(message_.ID) = place;
    marks_.push_back(TurnMark{place, line_start_, StatsBeforeLine(), message_.EndsResponse});
    last_turn_prompted_ = false;
    other_line_after_last_turn_ = false;
    in_last_turn_ = true;
    turn.DedupKey = message_.ID;
    turn.RequestID = line_.RequestID;
    turn.OccurredAt = line_.Timestamp;
    turn.Model = message_.Model;
    SetUsage(&turn, message_.Usage);
    turn.SourceLines = 1;
    ++stats_.TurnsEmitted;
    collectTools(turn, message_.Blocks, line_.Timestamp, starts_, stats_);
  }

  static void SetUsage(Turn* t, const RawUsage& u) {
    t->InputTokens = u.InputTokens;
    t->OutputTokens = u.OutputTokens;
    t->CacheWriteTokens = u.CacheCreationInputTokens;
    t->CacheReadTokens = u.CacheReadInputTokens;
    t->CacheWrite1hTokens = u.Ephemeral1hInputTokens;
    t->CacheWrite5mTokens = u.Ephemeral5mInputTokens;
    t->ThinkingTokens = u.ThinkingTokens;
    t->ServiceTier = u.ServiceTier;
  }

  // Where a message's turn lives, and its place among the turns in the
  // order they were started.
  struct Agg {
    uint32_t session = 0;
    uint32_t turn = 0;
    uint32_t ordinal = 0;
  };

  // What holding back the open tail needs to know of each turn.
  struct TurnMark {
    Agg place;
    int64_t first_line = 0;  // offset of the line that started the turn
    ParseStats before;       // the stats just before that line
    bool ended = false;      // a line of it said the response is complete
  };

  ParseStats StatsBeforeLine() const {
    ParseStats s = stats_;
    --s.LinesRead;
    --s.AssistantLines;
    return s;
  }

  bool AllToolsAnswered(const Turn& turn) const {
    for (const Tool& tool : turn.ToolCalls) {
      if (results_.Find(tool.ToolUseID) == nullptr) return false;
    }
    return true;
  }

  // The turn that starts the open tail: the earliest that may still change.
  // Turns are started in stream order, so every later one lies in the tail.
  std::optional<size_t> FirstOpenTurn() const {
    for (size_t i = 0; i < marks_.size(); ++i) {
      const TurnMark& m = marks_[i];
      const Turn& turn = sessions_.list[m.place.session].Turns[m.place.turn];
      if (!AllToolsAnswered(turn)) return i;
      // Claude Code writes each content block of a response as a line of its
      // own and, in newer versions, the final stop_reason on every one of
      // them: a response that says it ended is complete only once some
      // other line follows it.
      const bool last = i + 1 == marks_.size();
      const bool ended = m.ended && other_line_after_last_turn_;
      if (last && !last_turn_prompted_ && !ended) return i;
    }
    return std::nullopt;
  }

  // Drops the turns of the open tail and rewinds the stats to its start;
  // returns the offset where the next read must begin.
  int64_t DropOpenTail(int64_t end_offset) {
    std::optional<size_t> first = FirstOpenTurn();
    if (!first) return end_offset;
    const TurnMark& tail = marks_[*first];
    std::vector<size_t> keep(sessions_.list.size(), SIZE_MAX);
    for (size_t i = *first; i < marks_.size(); ++i) {
      size_t& k = keep[marks_[i].place.session];
      k = std::min<size_t>(k, marks_[i].place.turn);
    }
    int64_t tools = 0;
    for (size_t s = 0; s < sessions_.list.size(); ++s) {
      std::vector<Turn>& turns = sessions_.list[s].Turns;
      if (keep[s] < turns.size()) turns.resize(keep[s]);
      for (const Turn& t : turns) tools += static_cast<int64_t>(t.ToolCalls.size());
    }
    stats_ = tail.before;
    stats_.TurnsEmitted = static_cast<int64_t>(*first);
    stats_.ToolCallCount = tools;
    return tail.first_line;
  }

  ParseOptions options_;
  json::Decoder& decoder_;
  Scratch scratch_;
  RawLine line_;
  RawMessage message_;
  bool line_ok_ = false;
  SessionSet sessions_;
  IdIndex<Agg> messages_;
  std::vector<TurnMark> marks_;  // by ordinal
  int64_t line_start_ = 0;
  bool carried_result_ = false;      // the current user line held a tool result
  bool last_turn_prompted_ = false;  // a prompt came after the last turn began
  bool in_last_turn_ = false;        // the current line belongs to the last turn
  bool other_line_after_last_turn_ = false;
  ResultIndex results_;
  StartIndex starts_;
  ParseStats stats_;
};

}  // namespace

size_t ensureSession(SessionSet& sessions, std::string_view sessionID, std::string_view cwd,
                     std::string_view entrypoint) {
  bool is_new = false;
  uint32_t& place = sessions.byID.Insert(sessionID, &is_new);
  if (is_new) {
    place = static_cast<uint32_t>(sessions.list.size());
    Session& s = sessions.list.emplace_back();
    s.SessionUUID = sessionID;
    s.ProjectPath = cwd;
    s.Entrypoint = entrypoint;
    s.Source = sourceFor(entrypoint);
    return place;
  }
  Session& s = sessions.list[place];
  if (s.ProjectPath.empty() && !cwd.empty()) s.ProjectPath = cwd;
  if (s.Entrypoint.empty() && !entrypoint.empty()) {
    s.Entrypoint = entrypoint;
    s.Source = sourceFor(entrypoint);
  }
  return place;
}

void collectTools(Turn& turn, std::span<const RawBlock> blocks, std::string_view timestamp,
                  StartIndex& starts, ParseStats& stats) {
  bool parsed = false;
  Instant at;
  for (const RawBlock& b : blocks) {
    if (b.Type != "tool_use" || b.ID.empty()) continue;
    if (!parsed) {
      at = ParseRfc3339(timestamp);
      parsed = true;
    }
    starts.Insert(b.ID) = at;
    Tool& tool = turn.ToolCalls.emplace_back();
    tool.ToolUseID = b.ID;
    tool.ToolName = b.Name;
    tool.OccurredAt = timestamp;
    ++stats.ToolCallCount;
  }
}

void finish(std::vector<Session>& sessions, const ResultIndex& results, const StartIndex& starts) {
  for (Session& s : sessions) {
    for (Turn& turn : s.Turns) {
      for (Tool& tool : turn.ToolCalls) {
        const ResultInfo* r = results.Find(tool.ToolUseID);
        if (r == nullptr) continue;
        tool.ResultBytes = r->bytes;
        tool.IsError = r->isErr;
        const Instant* start = starts.Find(tool.ToolUseID);
        if (start != nullptr && !start->IsZero() && !r->at.IsZero() && r->at > *start) {
          tool.DurationMS = NanosBetween(*start, r->at) / 1'000'000;
        }
      }
    }
    std::sort(s.Turns.begin(), s.Turns.end(),
              [](const Turn& a, const Turn& b) { return a.OccurredAt < b.OccurredAt; });
    if (!s.Turns.empty()) {
      s.StartedAt = s.Turns.front().OccurredAt;
      s.EndedAt = s.Turns.back().OccurredAt;
    }
  }
}

namespace {

struct LinesParsed {
  ParseResult parsed;
  size_t longest_line = 0;
};

LinesParsed ParseLines(ByteReader& in, int64_t startOffset, const ParseOptions& options,
                       json::Decoder& decoder) {
  Parser parser(options, decoder);
  LineSplitter lines(in);
  int64_t position = startOffset;
  size_t longest = 0;
  std::string_view line;
  size_t length = 0;
  for (;;) {
    LineSplitter::Kind kind = lines.Next(&line, &length);
    if (kind == LineSplitter::Kind::kEnd) break;
    ++parser.stats().LinesRead;
    position += static_cast<int64_t>(length);
    if (kind == LineSplitter::Kind::kTooLong) {
      ++parser.stats().MalformedLines;
      continue;
    }
    longest = std::max(longest, length);
    parser.Line(line, position - static_cast<int64_t>(length));
  }
  return {parser.Finish(position), longest};
}

// The decoder is kept from one call to the next on the same thread: building
// simdjson's parser and growing it again to each transcript's line lengths
// cost several percent of a first sync over thousands of small transcripts.
// After a call that decoded a long line it is dropped, so that the memory it
// grew to is not held between sync cycles.
constexpr size_t kKeepDecoderUpTo = 4 << 20;

}  // namespace

ParseResult ParseStream(ByteReader& in, int64_t startOffset, const ParseOptions& options) {
  thread_local std::unique_ptr<json::Decoder> decoder;
  if (!decoder) decoder = std::make_unique<json::Decoder>();
  LinesParsed result = ParseLines(in, startOffset, options, *decoder);
  if (result.longest_line > kKeepDecoderUpTo) decoder.reset();
  return std::move(result.parsed);
}

ParseResult ParseStream(int fd, int64_t startOffset, const ParseOptions& options) {
  FdReader in(fd);
  return ParseStream(in, startOffset, options);
}

}  // namespace corvane::parser
