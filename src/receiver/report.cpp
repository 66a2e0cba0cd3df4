/*
 * Lays out a Report filled by the store as plain-text tables for a person to read. A two-column
 * summary comes first, then four sections separated by blank lines: tokens by day and model,
 * tokens by key owner, tool calls, and cron runs. Each section builds a Table with a header row
 * and one row per entry, and three of them end with a TOTAL row taken from the report's totals
 * rather than summed here. Every text that came from the wire passes through Printable before it
 * becomes a cell, and an empty section prints a one-line note instead of a table.
 */
#include "receiver/report.h"

#include <algorithm>

#include "util/strings.h"

namespace corvane::receiver {

namespace {

// Text from the wire, fit for a terminal: control characters become "?",
// and an empty text shows as "-" so that columns stay readable.
std::string Printable(std::string_view text) {
  if (text.empty()) return "-";
  std::string out(text);
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    // Only bytes below 0x20 and DEL are replaced; bytes from 0x80 up are kept, so UTF-8 names pass
    // unchanged, while "model-b\x1b[2J" prints as "model-b?[2J".
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

std::string Int(int64_t v) { return StrPrintf("%lld", static_cast<long long>(v)); }

std::string Percent(int64_t part, int64_t whole) {
  // A whole of zero or less prints "-" instead of dividing by zero; 1 error in 4 calls prints
  // "25.0%".
  if (whole <= 0) return "-";
  return StrPrintf("%.1f%%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

// A negative value, such as median_ms's -1 when no call had a measured duration, prints "-".
std::string Millis(int64_t ms) { return ms < 0 ? "-" : Int(ms); }

// Columns as wide as their widest cell, two spaces apart; the first
// `left_columns` are left-aligned text, the rest right-aligned figures.
class Table {
 public:
  // The header is row 0, and AppendTo sizes its widths from it, so every added row must have no
  // more cells than the header.
  Table(std::vector<std::string> header, size_t left_columns)
      : left_columns_(left_columns) {
    rows_.push_back(std::move(header));
  }
  void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }

  void AppendTo(std::string* out) const {
    // The first pass finds each column's widest cell over all rows, header included; the second
    // pass pads every cell to that width.
    std::vector<size_t> widths(rows_[0].size(), 0);
    for (const auto& row : rows_) {
      for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], Width(row[i]));
    }
    for (const auto& row : rows_) {
      std::string line;
      for (size_t i = 0; i < row.size(); ++i) {
        if (i > 0) line += "  ";
        // For example, "TOTAL" sets the TOOL column to 5, so the left-aligned "Bash" gets one
        // trailing space and the right-aligned "4" under CALLS gets four leading spaces.
        std::string pad(widths[i] - Width(row[i]), ' ');
        line += i < left_columns_ ? row[i] + pad : pad + row[i];
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      *out += line + "\n";
    }
  }

 private:
  // Characters, not bytes, so that non-ASCII names keep the columns in line.
  static size_t Width(const std::string& s) {
    return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) {
      // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so the two bytes of
      // "é" count as one character.
      return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
  }

  size_t left_columns_;
  std::vector<std::vector<std::string>> rows_;
};

void AppendUsage(const Report& r, std::string* out) {
  *out += "Tokens by day (UTC) and model\n";
  if (r.usage.empty()) {
    *out += "(no turns stored)\n";
    return;
  }
  // DAY and MODEL are left-aligned; the six counts are right-aligned.
  Table t({"DAY", "MODEL", "SESSIONS", "TURNS", "INPUT", "OUTPUT", "CACHE WRITE", "CACHE READ"}, 2);
  auto cells = [](std::string day, std::string model, const DayModelUsage& u) {
    return std::vector<std::string>{std::move(day),         std::move(model),
                                    Int(u.sessions),        Int(u.turns),
                                    Int(u.input_tokens),    Int(u.output_tokens),
                                    Int(u.cache_write_tokens), Int(u.cache_read_tokens)};
  };
  for (const DayModelUsage& u : r.usage) {
    // An empty day comes from an occurred_at that did not parse. An empty model goes through
    // Printable and shows as "-".
    t.Add(cells(u.day.empty() ? "unknown" : u.day, Printable(u.model), u));
  }
  // The TOTAL row's sessions cell counts distinct sessions; it is not the sum of the rows above
  // it.
  t.Add(cells("TOTAL", "", r.usage_total));
  t.AppendTo(out);
}

void AppendOwners(const Report& r, std::string* out) {
  *out += "Tokens by key owner\n";
  if (r.owners.empty()) {
    *out += "(no machines enrolled)\n";
    return;
  }
  Table t({"OWNER", "MACHINES", "SESSIONS", "TURNS", "INPUT", "OUTPUT", "CACHE WRITE",
           "CACHE READ"},
          1);
  for (const OwnerUsage& u : r.owners) {
    // An empty owner means machines enrolled before machines had owners. This table has no TOTAL
    // row.
    t.Add({u.owner.empty() ? "(no key)" : Printable(u.owner), Int(u.machines), Int(u.sessions),
           Int(u.turns), Int(u.input_tokens), Int(u.output_tokens), Int(u.cache_write_tokens),
           Int(u.cache_read_tokens)});
  }
  t.AppendTo(out);
}

void AppendTools(const Report& r, std::string* out) {
  *out += "Tool calls\n";
  if (r.tools.empty()) {
    *out += "(no tool calls stored)\n";
    return;
  }
  Table t({"TOOL", "CALLS", "ERRORS", "ERROR RATE", "MEDIAN MS"}, 1);
  auto cells = [](std::string name, const ToolUsage& u) {
    return std::vector<std::string>{std::move(name), Int(u.calls), Int(u.errors),
                                    Percent(u.errors, u.calls), Millis(u.median_ms)};
  };
  for (const ToolUsage& u : r.tools) t.Add(cells(Printable(u.tool), u));
  t.Add(cells("TOTAL", r.tools_total));
  t.AppendTo(out);
}

void AppendCronRuns(const Report& r, std::string* out) {
  *out += "Cron runs\n";
  if (r.cron_jobs.empty()) {
    *out += "(no cron runs stored)\n";
    return;
  }
  Table t({"JOB", "RUNS", "FAILED"}, 1);
  for (const CronJobUsage& c : r.cron_jobs) {
    t.Add({Printable(c.job), Int(c.runs), Int(c.failed)});
  }
  t.Add({"TOTAL", Int(r.cron_total.runs), Int(r.cron_total.failed)});
  t.AppendTo(out);
}

}  // namespace

std::string RenderReport(const Report& r, std::string_view db_path) {
  std::string out = "Receiver report for " + Printable(db_path) + "\n\n";
  // Both summary columns are left-aligned, and the "machines" pair stands in the header position,
  // so the summary has no header line.
  Table summary({"machines", Int(r.machines)}, 2);
  summary.Add({"sessions", StrPrintf("%lld (%lld interactive, %lld scheduled)",
                                     static_cast<long long>(r.sessions),
                                     static_cast<long long>(r.interactive_sessions),
                                     static_cast<long long>(r.scheduled_sessions))});
  summary.Add({"turns", Int(r.usage_total.turns)});
  summary.Add({"tool calls", StrPrintf("%lld (%lld errors)",
                                       static_cast<long long>(r.tools_total.calls),
                                       static_cast<long long>(r.tools_total.errors))});
  summary.Add({"cron runs", StrPrintf("%lld (%lld failed)",
                                      static_cast<long long>(r.cron_total.runs),
                                      static_cast<long long>(r.cron_total.failed))});
  summary.AppendTo(&out);
  out += "\n";
  AppendUsage(r, &out);
  out += "\n";
  AppendOwners(r, &out);
  out += "\n";
  AppendTools(r, &out);
  out += "\n";
  AppendCronRuns(r, &out);
  return out;
}

}  // namespace corvane::receiver
