#include "receiver/usage_report.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <optional>
#include <set>

#include "util/json_writer.h"
#include "util/quote.h"
#include "util/strings.h"

namespace corvane::receiver {

namespace {

// Figures while they are summed: sessions are counted once each.
struct Sum {
  std::set<int64_t> sessions;
  int64_t turns = 0;
  TokenCounts tokens;
  Cost cost;

  void Add(const UsageCell& c, const Cost& cell_cost) {
    sessions.insert(c.session_id);
    turns += c.turns;
    tokens += c.tokens;
    cost += cell_cost;
  }
  Figures Take() const {
    return {static_cast<int64_t>(sessions.size()), turns, tokens, cost};
  }
};

bool MoreCost(const Figures& a, const Figures& b) {
  if (a.cost.usd != b.cost.usd) return a.cost.usd > b.cost.usd;
  return a.tokens.Total() > b.tokens.Total();
}

std::string UtcText(Instant t) {
  time_t secs = static_cast<time_t>(t.seconds);
  struct tm utc;
  gmtime_r(&secs, &utc);
  return StrPrintf("%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                   utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// Seconds from `then` to `now`; nothing when `then` does not parse.
std::optional<int64_t> SecondsSince(std::string_view then, Instant now) {
  Instant t = ParseRfc3339(then);
  if (t.IsZero()) return std::nullopt;
  return NanosBetween(t, now) / 1000000000;
}

std::string PersonOf(const MachineRow& m) { return m.owner.empty() ? "(no key)" : m.owner; }

}  // namespace

UsageReport BuildUsageReport(const UsageRows& rows, const UsageFilter& filter,
                             const Pricing& pricing, Instant now) {
  UsageReport r;
  r.filter = filter;
  r.generated_at = UtcText(now);
  r.tools = rows.tools;
  r.tools_total = rows.tools_total;
  r.cron_jobs = rows.cron_jobs;
  r.all_models = rows.models;
  r.machines_enrolled = static_cast<int64_t>(rows.machines.size());

  std::map<int64_t, const MachineRow*> machine_by_id;
  for (const MachineRow& m : rows.machines) machine_by_id[m.id] = &m;
  std::map<int64_t, const SessionRow*> session_by_id;
  for (const SessionRow& s : rows.sessions) session_by_id[s.id] = &s;

  Sum total;
  std::map<std::string, Sum> by_day;
  std::map<std::string, std::map<std::string, Sum>> by_day_model;
  std::map<std::string, Sum> by_person;
  std::map<std::string, std::set<int64_t>> person_machines;
  std::map<int64_t, Sum> by_machine;
  std::map<std::pair<std::string, bool>, Sum> by_project;
  std::map<std::pair<std::string, bool>, std::set<int64_t>> project_machines;
  std::map<std::string, Sum> by_model;
  std::map<int64_t, Sum> by_session;
  std::map<int64_t, std::map<std::string, int64_t>> session_models;
  std::map<int64_t, std::pair<Instant, Instant>> session_span;
  std::map<std::string, Sum> by_source;

  for (const MachineRow& m : rows.machines) {
    person_machines[PersonOf(m)].insert(m.id);
    by_person[PersonOf(m)];
  }
  for (const UsageCell& c : rows.cells) {
    Cost cost = pricing.Price(c.model, c.tokens, c.long_context);
    total.Add(c, cost);
    by_day[c.day].Add(c, cost);
    by_day_model[c.day][c.model].Add(c, cost);
    auto m = machine_by_id.find(c.machine_id);
    std::string person = m == machine_by_id.end() ? "(no key)" : PersonOf(*m->second);
    by_person[person].Add(c, cost);
    person_machines[person].insert(c.machine_id);
    by_machine[c.machine_id].Add(c, cost);
    auto s = session_by_id.find(c.session_id);
    std::pair<std::string, bool> project{"", false};
    std::string source = "interactive";
    if (s != session_by_id.end()) {
      project = {s->second->project_path, s->second->path_redacted};
      if (!s->second->source.empty()) source = s->second->source;
    }
    by_project[project].Add(c, cost);
    project_machines[project].insert(c.machine_id);
    by_model[c.model].Add(c, cost);
    by_session[c.session_id].Add(c, cost);
    session_models[c.session_id][c.model] += c.tokens.Total();
    by_source[source].Add(c, cost);
    Instant first = ParseRfc3339(c.first_at), last = ParseRfc3339(c.last_at);
    auto [span, fresh] = session_span.try_emplace(c.session_id, first, last);
    if (!fresh) {
      if (!first.IsZero() && (span->second.first.IsZero() || first < span->second.first)) {
        span->second.first = first;
      }
      if (last > span->second.second) span->second.second = last;
    }
  }

  r.total = total.Take();
  for (const auto& [day, sum] : by_day) {
    DayFigures d{day, sum.Take(), {}};
    for (const auto& [model, msum] : by_day_model[day]) d.models.emplace_back(model, msum.Take());
    r.days.push_back(std::move(d));
  }
  for (const auto& [person, sum] : by_person) {
    r.persons.push_back({person, static_cast<int64_t>(person_machines[person].size()), sum.Take()});
  }
  for (const MachineRow& m : rows.machines) {
    MachineFigures f;
    f.machine = m;
    f.person = PersonOf(m);
    f.figures = by_machine[m.id].Take();
    auto silent_for = SecondsSince(m.last_seen_at, now);
    f.silent = !silent_for || *silent_for > kSilentAfterSeconds;
    auto backfill_quiet_for = SecondsSince(m.backfill_at, now);
    f.backfill_stuck = m.backfill_status == "running" &&
                       (!backfill_quiet_for || *backfill_quiet_for > kBackfillStuckAfterSeconds);
    r.machines.push_back(std::move(f));
  }
  for (const auto& [project, sum] : by_project) {
    r.projects.push_back({project.first, project.second,
                          static_cast<int64_t>(project_machines[project].size()), sum.Take()});
  }
  for (const auto& [model, sum] : by_model) {
    bool priced = pricing.Find(model).has_value();
    r.models.push_back({model, priced, sum.Take()});
    if (!priced) r.unpriced_models.push_back(model);
  }
  for (const auto& [id, sum] : by_session) {
    SessionFigures f;
    if (auto s = session_by_id.find(id); s != session_by_id.end()) f.session = *s->second;
    f.session.id = id;
    if (auto m = machine_by_id.find(f.session.machine_id); m != machine_by_id.end()) {
      f.hostname = m->second->hostname;
      f.person = PersonOf(*m->second);
    }
    const auto& [first, last] = session_span[id];
    if (!first.IsZero()) f.started_at = UtcText(first);
    if (!last.IsZero()) f.ended_at = UtcText(last);
    if (!first.IsZero() && !last.IsZero()) f.duration_seconds = NanosBetween(first, last) / 1000000000;
    for (const auto& [model, tokens] : session_models[id]) f.model_tokens.emplace_back(model, tokens);
    std::sort(f.model_tokens.begin(), f.model_tokens.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    f.figures = sum.Take();
    r.sessions.push_back(std::move(f));
  }
  for (const auto& [source, sum] : by_source) r.sources.push_back({source, sum.Take()});

  auto by_cost = [](const auto& a, const auto& b) { return MoreCost(a.figures, b.figures); };
  std::stable_sort(r.persons.begin(), r.persons.end(), by_cost);
  std::stable_sort(r.machines.begin(), r.machines.end(), by_cost);
  std::stable_sort(r.projects.begin(), r.projects.end(), by_cost);
  std::stable_sort(r.models.begin(), r.models.end(), by_cost);
  std::stable_sort(r.sessions.begin(), r.sessions.end(), by_cost);
  return r;
}

std::string FormatUsd(double usd) {
  if (usd != 0 && std::fabs(usd) < 0.01) return StrPrintf("$%.4f", usd);
  std::string digits = StrPrintf("%.2f", std::fabs(usd));
  size_t point = digits.find('.');
  std::string grouped;
  for (size_t i = 0; i < point; ++i) {
    if (i > 0 && (point - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return (usd < 0 ? "-$" : "$") + grouped + digits.substr(point);
}

// ---- JSON for the dashboard ----

namespace {

void WriteFigures(json::Writer& w, const Figures& f) {
  w.Member("sessions", f.sessions);
  w.Member("turns", f.turns);
  w.Member("input_tokens", f.tokens.input);
  w.Member("output_tokens", f.tokens.output);
  w.Member("cache_write_tokens", f.tokens.cache_write);
  w.Member("cache_write_1h_tokens", f.tokens.cache_write_1h);
  w.Member("cache_read_tokens", f.tokens.cache_read);
  w.Member("total_tokens", f.tokens.Total());
  w.Key("cost_usd");
  w.Number(f.cost.usd);
  w.Member("unpriced_tokens", f.cost.unpriced_tokens);
}

}  // namespace

std::string UsageReportJson(const UsageReport& r, size_t top_sessions) {
  json::Writer w;
  w.BeginObject();
  w.Key("filter");
  w.BeginObject();
  w.Member("from", r.filter.from_day);
  w.Member("to", r.filter.to_day);
  w.Member("machine", r.filter.machine_id);
  w.Member("model", r.filter.model);
  w.EndObject();
  w.Member("generated_at", r.generated_at);
  w.Member("machines_enrolled", r.machines_enrolled);
  w.Key("total");
  w.BeginObject();
  WriteFigures(w, r.total);
  w.EndObject();
  w.Key("unpriced_models");
  w.BeginArray();
  for (const std::string& m : r.unpriced_models) w.String(m);
  w.EndArray();
  w.Key("models_available");
  w.BeginArray();
  for (const std::string& m : r.all_models) w.String(m);
  w.EndArray();

  w.Key("days");
  w.BeginArray();
  for (const DayFigures& d : r.days) {
    w.BeginObject();
    w.Member("day", d.day);
    WriteFigures(w, d.total);
    w.Key("models");
    w.BeginArray();
    for (const auto& [model, f] : d.models) {
      w.BeginObject();
      w.Member("model", model);
      WriteFigures(w, f);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();

  w.Key("persons");
  w.BeginArray();
  for (const PersonFigures& p : r.persons) {
    w.BeginObject();
    w.Member("person", p.person);
    w.Member("machines", p.machines);
    WriteFigures(w, p.figures);
    w.EndObject();
  }
  w.EndArray();

  w.Key("machines");
  w.BeginArray();
  for (const MachineFigures& m : r.machines) {
    const MachineRow& row = m.machine;
    w.BeginObject();
    w.Member("id", row.id);
    w.Member("person", m.person);
    w.Member("hostname", row.hostname);
    w.Member("os", row.os);
    w.Member("arch", row.arch);
    w.Member("agent_version", row.agent_version);
    w.Member("claude_code_version", row.claude_code_version);
    w.Member("enrolled_at", row.enrolled_at);
    w.Member("last_seen_at", row.last_seen_at);
    w.Member("heartbeat_at", row.heartbeat_at);
    w.Member("silent", m.silent);
    w.Key("backfill");
    w.BeginObject();
    w.Member("status", row.backfill_status);
    w.Member("files_done", row.backfill_files_done);
    w.Member("files_total", row.backfill_files_total);
    w.Member("error", row.backfill_error);
    w.Member("reported_at", row.backfill_at);
    w.Member("stuck", m.backfill_stuck);
    w.EndObject();
    WriteFigures(w, m.figures);
    w.EndObject();
  }
  w.EndArray();

  w.Key("projects");
  w.BeginArray();
  for (const ProjectFigures& p : r.projects) {
    w.BeginObject();
    w.Member("project", p.project);
    w.Member("redacted", p.redacted);
    w.Member("machines", p.machines);
    WriteFigures(w, p.figures);
    w.EndObject();
  }
  w.EndArray();

  w.Key("models");
  w.BeginArray();
  for (const ModelFigures& m : r.models) {
    w.BeginObject();
    w.Member("model", m.model);
    w.Member("priced", m.priced);
    WriteFigures(w, m.figures);
    w.EndObject();
  }
  w.EndArray();

  w.Key("top_sessions");
  w.BeginArray();
  for (size_t i = 0; i < r.sessions.size() && i < top_sessions; ++i) {
    const SessionFigures& s = r.sessions[i];
    w.BeginObject();
    w.Member("session", s.session.session_uuid);
    w.Member("machine_id", s.session.machine_id);
    w.Member("hostname", s.hostname);
    w.Member("person", s.person);
    w.Member("project", s.session.project_path);
    w.Member("redacted", s.session.path_redacted);
    w.Member("source", s.session.source);
    w.Member("cron_job", s.session.cron_job_name);
    w.Member("started_at", s.started_at);
    w.Member("ended_at", s.ended_at);
    w.Member("duration_seconds", s.duration_seconds);
    w.Key("model_tokens");
    w.BeginArray();
    for (const auto& [model, tokens] : s.model_tokens) {
      w.BeginObject();
      w.Member("model", model);
      w.Member("tokens", tokens);
      w.EndObject();
    }
    w.EndArray();
    WriteFigures(w, s.figures);
    w.EndObject();
  }
  w.EndArray();

  w.Key("sources");
  w.BeginArray();
  for (const SourceFigures& s : r.sources) {
    w.BeginObject();
    w.Member("source", s.source);
    WriteFigures(w, s.figures);
    w.EndObject();
  }
  w.EndArray();

  w.Key("tools");
  w.BeginArray();
  for (const ToolUsage& t : r.tools) {
    w.BeginObject();
    w.Member("tool", t.tool);
    w.Member("calls", t.calls);
    w.Member("errors", t.errors);
    w.Member("median_ms", t.median_ms);
    w.EndObject();
  }
  w.EndArray();
  w.Key("tools_total");
  w.BeginObject();
  w.Member("calls", r.tools_total.calls);
  w.Member("errors", r.tools_total.errors);
  w.Member("median_ms", r.tools_total.median_ms);
  w.EndObject();

  w.Key("cron_jobs");
  w.BeginArray();
  for (const CronJobRow& c : r.cron_jobs) {
    w.BeginObject();
    w.Member("job", c.job);
    w.Member("runs", c.runs);
    w.Member("failed", c.failed);
    w.Member("last_started_at", c.last_started_at);
    w.Member("last_exit_code", c.last_exit_code);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

// ---- One view as a table: CSV, JSON or text ----

namespace {

enum class Kind { kText, kInt, kUsd };

struct Cell {
  std::string text;
  int64_t number = 0;
  double usd = 0;
};

struct ViewTable {
  std::vector<std::pair<std::string, Kind>> columns;
  std::vector<std::vector<Cell>> rows;
};

Cell Text(std::string s) { return {std::move(s), 0, 0}; }
Cell Num(int64_t v) { return {"", v, 0}; }
Cell Usd(double v) { return {"", 0, v}; }

const std::pair<std::string, Kind> kFigureColumns[] = {
    {"sessions", Kind::kInt},      {"turns", Kind::kInt},
    {"input_tokens", Kind::kInt},  {"output_tokens", Kind::kInt},
    {"cache_write_tokens", Kind::kInt}, {"cache_read_tokens", Kind::kInt},
    {"total_tokens", Kind::kInt},  {"cost_usd", Kind::kUsd},
    {"unpriced_tokens", Kind::kInt},
};

void AddFigures(std::vector<Cell>* row, const Figures& f) {
  row->push_back(Num(f.sessions));
  row->push_back(Num(f.turns));
  row->push_back(Num(f.tokens.input));
  row->push_back(Num(f.tokens.output));
  row->push_back(Num(f.tokens.cache_write));
  row->push_back(Num(f.tokens.cache_read));
  row->push_back(Num(f.tokens.Total()));
  row->push_back(Usd(f.cost.usd));
  row->push_back(Num(f.cost.unpriced_tokens));
}

std::string ModelMix(const SessionFigures& s) {
  int64_t all = 0;
  for (const auto& [model, tokens] : s.model_tokens) all += tokens;
  std::string out;
  for (const auto& [model, tokens] : s.model_tokens) {
    if (!out.empty()) out += " ";
    out += StrPrintf("%s:%.0f%%", model.c_str(),
                     all > 0 ? 100.0 * static_cast<double>(tokens) / static_cast<double>(all) : 0.0);
  }
  return out;
}

ViewTable BuildView(const UsageReport& r, ReportView view) {
  ViewTable t;
  auto with_figures = [&](std::vector<std::pair<std::string, Kind>> keys) {
    t.columns = std::move(keys);
    t.columns.insert(t.columns.end(), std::begin(kFigureColumns), std::end(kFigureColumns));
  };
  switch (view) {
    case ReportView::kDay:
      with_figures({{"day", Kind::kText}});
      for (const DayFigures& d : r.days) {
        std::vector<Cell> row{Text(d.day.empty() ? "unknown" : d.day)};
        AddFigures(&row, d.total);
        t.rows.push_back(std::move(row));
      }
      break;
    case ReportView::kPerson:
      with_figures({{"person", Kind::kText}, {"machines", Kind::kInt}});
      for (const PersonFigures& p : r.persons) {
        std::vector<Cell> row{Text(p.person), Num(p.machines)};
        AddFigures(&row, p.figures);
        t.rows.push_back(std::move(row));
      }
      break;
    case ReportView::kMachine:
      with_figures({{"machine_id", Kind::kInt},
                    {"hostname", Kind::kText},
                    {"os", Kind::kText},
                    {"person", Kind::kText},
                    {"agent_version", Kind::kText},
                    {"last_seen_at", Kind::kText},
                    {"heartbeat_at", Kind::kText},
                    {"backfill", Kind::kText},
                    {"flags", Kind::kText}});
      for (const MachineFigures& m : r.machines) {
        const MachineRow& mr = m.machine;
        std::string backfill = mr.backfill_status.empty()
                                   ? ""
                                   : StrPrintf("%s %lld/%lld", mr.backfill_status.c_str(),
                                               static_cast<long long>(mr.backfill_files_done),
                                               static_cast<long long>(mr.backfill_files_total));
        std::string flags = m.silent ? "silent" : "";
        if (m.backfill_stuck) flags += flags.empty() ? "backfill-stuck" : " backfill-stuck";
        std::vector<Cell> row{Num(mr.id),           Text(mr.hostname),
                              Text(mr.os + "/" + mr.arch), Text(m.person),
                              Text(mr.agent_version), Text(mr.last_seen_at),
                              Text(mr.heartbeat_at), Text(backfill),
                              Text(flags)};
        AddFigures(&row, m.figures);
        t.rows.push_back(std::move(row));
      }
      break;
    case ReportView::kProject:
      with_figures({{"project", Kind::kText}, {"redacted", Kind::kText}, {"machines", Kind::kInt}});
      for (const ProjectFigures& p : r.projects) {
        std::vector<Cell> row{Text(p.project), Text(p.redacted ? "yes" : "no"), Num(p.machines)};
        AddFigures(&row, p.figures);
        t.rows.push_back(std::move(row));
      }
      break;
    case ReportView::kModel:
      with_figures({{"model", Kind::kText}, {"priced", Kind::kText}});
      for (const ModelFigures& m : r.models) {
        std::vector<Cell> row{Text(m.model), Text(m.priced ? "yes" : "no")};
        AddFigures(&row, m.figures);
        t.rows.push_back(std::move(row));
      }
      break;
    case ReportView::kSession:
      with_figures({{"session", Kind::kText},
                    {"hostname", Kind::kText},
                    {"person", Kind::kText},
                    {"project", Kind::kText},
                    {"source", Kind::kText},
                    {"started_at", Kind::kText},
                    {"duration_seconds", Kind::kInt},
                    {"models", Kind::kText}});
      for (const SessionFigures& s : r.sessions) {
        std::vector<Cell> row{Text(s.session.session_uuid), Text(s.hostname),
                              Text(s.person),               Text(s.session.project_path),
                              Text(s.session.source),       Text(s.started_at),
                              Num(s.duration_seconds),      Text(ModelMix(s))};
        AddFigures(&row, s.figures);
        t.rows.push_back(std::move(row));
      }
      break;
  }
  return t;
}

// RFC 4180: a field with a comma, quote or line break is quoted, quotes
// doubled. A field that a spreadsheet would take for a formula gets a
// leading apostrophe, since stored texts come from the wire.
std::string CsvField(std::string_view s) {
  std::string out(s);
  if (!out.empty() && (out[0] == '=' || out[0] == '+' || out[0] == '-' || out[0] == '@')) {
    out.insert(out.begin(), '\'');
  }
  if (out.find_first_of(",\"\r\n") == std::string::npos) return out;
  std::string quoted = "\"";
  for (char c : out) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string CellText(const Cell& c, Kind kind) {
  switch (kind) {
    case Kind::kText:
      return c.text;
    case Kind::kInt:
      return StrPrintf("%lld", static_cast<long long>(c.number));
    case Kind::kUsd:
      return StrPrintf("%.6f", c.usd);
  }
  return {};
}

// Text from the wire, fit for a terminal.
std::string Printable(std::string_view text) {
  if (text.empty()) return "-";
  std::string out(text);
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

size_t Width(const std::string& s) {
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Columns as wide as their widest cell, two spaces apart; text left, figures right.
std::string AlignColumns(const std::vector<std::vector<std::string>>& rows,
                         const std::vector<bool>& right) {
  std::vector<size_t> widths(right.size(), 0);
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], Width(row[i]));
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) line += "  ";
      std::string pad(widths[i] - Width(row[i]), ' ');
      line += right[i] ? pad + row[i] : row[i] + pad;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c == '_') c = ' ';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string Int(int64_t v) { return StrPrintf("%lld", static_cast<long long>(v)); }

}  // namespace

Result<ReportView> ParseReportView(std::string_view name) {
  if (name == "day") return ReportView::kDay;
  if (name == "person") return ReportView::kPerson;
  if (name == "machine") return ReportView::kMachine;
  if (name == "project") return ReportView::kProject;
  if (name == "model") return ReportView::kModel;
  if (name == "session") return ReportView::kSession;
  return Fail("--by takes day, person, machine, project, model or session, not " + Quote(name));
}

std::string ViewCsv(const UsageReport& r, ReportView view) {
  ViewTable t = BuildView(r, view);
  std::string out;
  for (size_t i = 0; i < t.columns.size(); ++i) {
    out += (i > 0 ? "," : "") + t.columns[i].first;
  }
  out += "\r\n";
  for (const auto& row : t.rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += ",";
      out += CsvField(CellText(row[i], t.columns[i].second));
    }
    out += "\r\n";
  }
  return out;
}

std::string ViewJson(const UsageReport& r, ReportView view) {
  ViewTable t = BuildView(r, view);
  json::Writer w(json::Writer::Style::kIndented);
  w.BeginArray();
  for (const auto& row : t.rows) {
    w.BeginObject();
    for (size_t i = 0; i < row.size(); ++i) {
      w.Key(t.columns[i].first);
      switch (t.columns[i].second) {
        case Kind::kText:
          w.String(row[i].text);
          break;
        case Kind::kInt:
          w.Int(row[i].number);
          break;
        case Kind::kUsd:
          w.Number(row[i].usd);
          break;
      }
    }
    w.EndObject();
  }
  w.EndArray();
  return w.Take() + "\n";
}

std::string ViewText(const UsageReport& r, ReportView view) {
  ViewTable t = BuildView(r, view);
  std::vector<std::vector<std::string>> rows;
  std::vector<bool> right;
  std::vector<std::string> header;
  for (const auto& [name, kind] : t.columns) {
    header.push_back(Upper(name == "cost_usd" ? "cost" : name));
    right.push_back(kind != Kind::kText);
  }
  rows.push_back(std::move(header));
  for (const auto& row : t.rows) {
    std::vector<std::string> cells;
    for (size_t i = 0; i < row.size(); ++i) {
      Kind kind = t.columns[i].second;
      cells.push_back(kind == Kind::kUsd    ? FormatUsd(row[i].usd)
                      : kind == Kind::kText ? Printable(row[i].text)
                                            : CellText(row[i], kind));
    }
    rows.push_back(std::move(cells));
  }
  std::string out = AlignColumns(rows, right);
  if (t.rows.empty()) out += "(no turns in range)\n";
  return out;
}

std::string OverviewText(const UsageReport& r, std::string_view db_path) {
  std::string out = "Receiver report for " + Printable(db_path) + "\n";
  if (!r.filter.from_day.empty() || !r.filter.to_day.empty()) {
    out += "Days " + (r.filter.from_day.empty() ? std::string("(first)") : r.filter.from_day) +
           " to " + (r.filter.to_day.empty() ? std::string("(last)") : r.filter.to_day) +
           " (UTC)\n";
  }
  out += "\n";
  int64_t interactive = 0, scheduled = 0;
  for (const SourceFigures& s : r.sources) {
    (s.source == "scheduled" ? scheduled : interactive) += s.figures.sessions;
  }
  int64_t cron_runs = 0, cron_failed = 0;
  for (const CronJobRow& c : r.cron_jobs) {
    cron_runs += c.runs;
    cron_failed += c.failed;
  }
  std::string cost = FormatUsd(r.total.cost.usd) + " (an estimate at list prices";
  if (r.total.cost.unpriced_tokens > 0) {
    cost += StrPrintf("; %lld tokens unpriced:", static_cast<long long>(r.total.cost.unpriced_tokens));
    for (const std::string& m : r.unpriced_models) cost += " " + Printable(m);
  }
  cost += ")";
  out += AlignColumns(
      {{"machines", Int(r.machines_enrolled)},
       {"sessions", StrPrintf("%lld (%lld interactive, %lld scheduled)",
                              static_cast<long long>(r.total.sessions),
                              static_cast<long long>(interactive),
                              static_cast<long long>(scheduled))},
       {"turns", Int(r.total.turns)},
       {"tool calls", StrPrintf("%lld (%lld errors)", static_cast<long long>(r.tools_total.calls),
                                static_cast<long long>(r.tools_total.errors))},
       {"cron runs", StrPrintf("%lld (%lld failed)", static_cast<long long>(cron_runs),
                               static_cast<long long>(cron_failed))},
       {"cost", cost}},
      {false, false});

  out += "\nTokens by day (UTC) and model\n";
  if (r.days.empty()) {
    out += "(no turns stored)\n";
  } else {
    std::vector<std::vector<std::string>> rows = {
        {"DAY", "MODEL", "SESSIONS", "TURNS", "INPUT", "OUTPUT", "CACHE WRITE", "CACHE READ",
         "COST"}};
    auto cells = [](std::string day, std::string model, const Figures& f) {
      return std::vector<std::string>{
          std::move(day), std::move(model), Int(f.sessions), Int(f.turns),
          Int(f.tokens.input), Int(f.tokens.output), Int(f.tokens.cache_write),
          Int(f.tokens.cache_read),
          f.cost.unpriced_tokens > 0 && f.cost.usd == 0 ? "unpriced" : FormatUsd(f.cost.usd)};
    };
    for (const DayFigures& d : r.days) {
      for (const auto& [model, f] : d.models) {
        rows.push_back(cells(d.day.empty() ? "unknown" : d.day, Printable(model), f));
      }
    }
    rows.push_back(cells("TOTAL", "", r.total));
    out += AlignColumns(rows, {false, false, true, true, true, true, true, true, true});
  }

  out += "\nTokens by key owner\n";
  if (r.persons.empty()) {
    out += "(no machines enrolled)\n";
  } else {
    std::vector<std::vector<std::string>> rows = {{"OWNER", "MACHINES", "SESSIONS", "TURNS",
                                                   "INPUT", "OUTPUT", "CACHE WRITE", "CACHE READ",
                                                   "COST"}};
    for (const PersonFigures& p : r.persons) {
      const Figures& f = p.figures;
      rows.push_back({Printable(p.person), Int(p.machines), Int(f.sessions), Int(f.turns),
                      Int(f.tokens.input), Int(f.tokens.output), Int(f.tokens.cache_write),
                      Int(f.tokens.cache_read), FormatUsd(f.cost.usd)});
    }
    out += AlignColumns(rows, {false, true, true, true, true, true, true, true, true});
  }

  out += "\nTool calls\n";
  if (r.tools.empty()) {
    out += "(no tool calls stored)\n";
  } else {
    std::vector<std::vector<std::string>> rows = {
        {"TOOL", "CALLS", "ERRORS", "ERROR RATE", "MEDIAN MS"}};
    auto cells = [](std::string name, const ToolUsage& u) {
      return std::vector<std::string>{
          std::move(name), Int(u.calls), Int(u.errors),
          u.calls > 0 ? StrPrintf("%.1f%%", 100.0 * static_cast<double>(u.errors) /
                                                static_cast<double>(u.calls))
                      : "-",
          u.median_ms < 0 ? "-" : Int(u.median_ms)};
    };
    for (const ToolUsage& u : r.tools) rows.push_back(cells(Printable(u.tool), u));
    rows.push_back(cells("TOTAL", r.tools_total));
    out += AlignColumns(rows, {false, true, true, true, true});
  }

  out += "\nCron runs\n";
  if (r.cron_jobs.empty()) {
    out += "(no cron runs stored)\n";
  } else {
    std::vector<std::vector<std::string>> rows = {{"JOB", "RUNS", "FAILED", "LAST STARTED"}};
    for (const CronJobRow& c : r.cron_jobs) {
      rows.push_back({Printable(c.job), Int(c.runs), Int(c.failed), Printable(c.last_started_at)});
    }
    rows.push_back({"TOTAL", Int(cron_runs), Int(cron_failed), ""});
    out += AlignColumns(rows, {false, true, true, false});
  }
  return out;
}

}  // namespace corvane::receiver
