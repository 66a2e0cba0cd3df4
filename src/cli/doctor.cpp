// `doctor`: checks everything the sync needs and explains what is wrong, in
// one report. It never fails; every problem becomes a line of the report.
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "cli/commands.h"
#include "cli/doctor.h"
#include "cli/flags.h"
#include "config/config.h"
#include "discover/paths.h"
#include "parser/jsonl.h"
#include "sync/claude_version.h"
#include "uploader/client.h"
#include "util/build_info.h"
#include "util/strings.h"

namespace corvane::cli {

namespace {

// Both marks are four characters wide, so the labels after them line up in one column.
const char* Mark(bool ok) { return ok ? "OK  " : "FAIL"; }

// The text after the last '/', or the whole path when there is none; "a/b/c.jsonl" gives
// "c.jsonl", and a path ending in '/' gives an empty string.
std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void Print(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// Parses the whole file from offset 0 and prints its statistics; a file that cannot be opened
// prints nothing, and the report then lacks this section.
void PrintSampleParse(const discover::Transcript& t) {
  int fd = ::open(t.Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  parser::ParseResult r = parser::ParseStream(fd, 0);
  ::close(fd);
  const parser::ParseStats& s = r.Stats;
  std::string out = "\n  sample parse of " + BaseName(t.Path) + "\n";
  out += StrPrintf("    lines read        %lld\n", static_cast<long long>(s.LinesRead));
  out += StrPrintf("    assistant lines   %lld\n", static_cast<long long>(s.AssistantLines));
  out += StrPrintf("    turns emitted     %lld\n", static_cast<long long>(s.TurnsEmitted));
  // The ratio is printed only when at least one turn was emitted, which avoids dividing by zero;
  // 30 assistant lines over 10 turns print 3.00x.
  if (s.TurnsEmitted > 0) {
    out += StrPrintf("    fan-out ratio     %.2fx  (lines per API response)\n",
                     static_cast<double>(s.AssistantLines) / static_cast<double>(s.TurnsEmitted));
  }
  out += StrPrintf("    malformed lines   %lld\n", static_cast<long long>(s.MalformedLines));
  out += StrPrintf("    tool calls        %lld\n", static_cast<long long>(s.ToolCallCount));
  out += StrPrintf("    sessions          %zu\n", r.Sessions.size());
  Print(out);
}

}  // namespace

// The thresholds are binary. 1048576 stays "1048576 B" and 1048577 becomes "1.0 MB". Exactly
// 1073741824 still prints in MB, as "1024.0 MB", since GB needs strictly more.
std::string human(int64_t n) {
  if (n > 1073741824) return StrPrintf("%.1f GB", static_cast<double>(n) / 1073741824.0);
  if (n <= 1048576) return StrPrintf("%lld B", static_cast<long long>(n));
  return StrPrintf("%.1f MB", static_cast<double>(n) / 1048576.0);
}

std::string orErr(const std::string& value, const Error* err) {
  return err ? err->message() : value;
}

// Each check prints one marked line. The transcript count and the sample parse are skipped when
// the claude directory is not found, and the outside check then shows FAIL. The heartbeat is tried
// only when config.json loads.
Status cmdDoctor(const Words& words) {
  // An option error is ignored: the options read before it still apply.
  const flags opts = parseFlags(words).opts;
  Print("corvane-agent " + std::string(kAgentVersion) + "  " + std::string(kBuildOS) + "/" +
        std::string(kBuildArch) + "  " + std::string(kToolchain) + "\n\n");

  auto claude_dir = discover::ClaudeDir(opts.claudeDir);
  Print(StrPrintf("  %s claude directory      ", Mark(bool(claude_dir))) +
        orErr(claude_dir ? *claude_dir : "", claude_dir ? nullptr : &claude_dir.error()) + "\n");

  std::vector<discover::Transcript> transcripts;
  if (claude_dir) {
    // A failed search leaves the list empty, which then shows FAIL with 0 files.
    auto found = discover::FindTranscripts(*claude_dir);
    if (found) transcripts = std::move(*found);
    int64_t total = 0;
    for (const auto& t : transcripts) total += t.Size;
    Print(StrPrintf("  %s transcripts found     %zu files, ", Mark(!transcripts.empty()),
                    transcripts.size()) +
          human(total) + "\n");
  }

  auto agent_dir = config::Dir();
  Print(StrPrintf("  %s agent state directory ", Mark(bool(agent_dir))) +
        orErr(agent_dir ? *agent_dir : "", agent_dir ? nullptr : &agent_dir.error()) + "\n");

  // A plain prefix test on the two path strings: the state directory counts as inside when its
  // path starts with the claude directory's path.
  bool outside = claude_dir && agent_dir && !agent_dir->starts_with(*claude_dir);
  Print(StrPrintf("  %s state kept OUTSIDE claude dir  %s\n", Mark(outside),
                  outside ? "true" : "false"));

  auto cfg = config::Load();
  if (!cfg) {
    Print(StrPrintf("  %s enrolment             ", Mark(false)) + cfg.error().message() + "\n");
  } else {
    Print(StrPrintf("  %s enrolment             machine %lld, key ", Mark(true),
                    static_cast<long long>(cfg->MachineID)) +
          config::MaskedKey(cfg->APIKey) + "\n");
    // Machine id and key come from config.json; the heartbeat's result sets the reachable mark,
    // and any error follows the endpoint.
    uploader::Client client =
        uploader::New(cfg->Endpoint, cfg->APIKey, cfg->MachineID, std::string(kAgentVersion));
    auto beat = client.Heartbeat(sync::claudeCodeVersion());
    Print(StrPrintf("  %s server reachable      ", Mark(bool(beat))) + cfg->Endpoint + " " +
          orErr("", beat ? nullptr : &beat.error()) + "\n");
  }

  // An empty version string marks this line FAIL.
  std::string version = sync::claudeCodeVersion();
  Print(StrPrintf("  %s claude code           ", Mark(!version.empty())) + version + "\n");

  if (!transcripts.empty()) {
    // The largest transcript is the most telling sample.
    auto largest = std::max_element(
        transcripts.begin(), transcripts.end(),
        [](const discover::Transcript& a, const discover::Transcript& b) { return a.Size < b.Size; });
    PrintSampleParse(*largest);
  }
  std::fflush(stdout);
  return Ok();
}

}  // namespace corvane::cli
