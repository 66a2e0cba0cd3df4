// `status`: what has been tracked so far, from config.json and state.json.
#include <cstdio>

#include "cli/commands.h"
#include "config/config.h"
#include "state/state.h"
#include "util/strings.h"

namespace corvane::cli {

// A missing config.json is an error. State is read only when the agent directory is available;
// otherwise the file and byte counts stay zero.
Status cmdStatus() {
  auto cfg = config::Load();
  if (!cfg) return std::unexpected(cfg.error());
  state::State st;
  if (auto dir = config::Dir()) st = state::Load(*dir);
  int64_t bytes_read = 0;
  // Sums each file's last read offset, so this counts the bytes already read, not the current file
  // sizes.
  for (const auto& [path, fs] : st.Files) bytes_read += fs.LastOffset;
  std::string out;
  out += "endpoint   : " + cfg->Endpoint + "\n";
  out += StrPrintf("machine id : %lld\n", static_cast<long long>(cfg->MachineID));
  out += "api key    : " + config::MaskedKey(cfg->APIKey) + "\n";
  out += "claude dir : " + cfg->ClaudeDir + "\n";
  out += StrPrintf("files seen : %zu\n", st.Files.size());
  out += StrPrintf("bytes read : %lld\n", static_cast<long long>(bytes_read));
  out += std::string("redact     : ") + (cfg->RedactPaths ? "true" : "false") + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return Ok();
}

}  // namespace corvane::cli
