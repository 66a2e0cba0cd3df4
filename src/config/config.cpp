/*
 * Keeps the agent's configuration as indented JSON in config.json inside ~/.corvane, creating that
 * directory with mode 0700 when needed. Load reads and decodes the file, then fills defaults for
 * an empty endpoint and for values below 1. Save fills the same defaults and writes with mode 0600
 * through ReplaceFile. Unknown keys are skipped on decode, and a missing file becomes a "not
 * enrolled yet" error.
 */
#include "config/config.h"

#include "util/file_util.h"
#include "util/json_reader.h"
#include "util/json_writer.h"

namespace corvane::config {

void Config::applyDefaults() {
  if (Endpoint.empty()) Endpoint = std::string(defaultEndpoint);
  if (PollSeconds < 1) PollSeconds = kDefaultPollSeconds;
  if (BatchMax < 1) BatchMax = kDefaultBatchMax;
  if (MaxRequestBytes < 1) MaxRequestBytes = kDefaultMaxRequestBytes;
}

// The directory is created on every call, so even asking for the path can fail when home is not
// writable.
Result<std::string> Dir() {
  auto home = HomeDir();
  if (!home) return Fail(Error::Wrap("cannot determine home directory: ", home.error()));
  std::string dir = JoinPath(*home, ".corvane");
  if (auto st = MakeDirs(dir, 0700); !st) {
    return Fail(Error::Wrap("cannot create " + dir + ": ", st.error()));
  }
  return dir;
}

Result<std::string> Path() {
  auto dir = Dir();
  if (!dir) return dir;
  return JoinPath(*dir, "config.json");
}

std::string Encode(const Config& c) {
  json::Writer w(json::Writer::Style::kIndented);
  w.BeginObject();
  w.Member("api_key", c.APIKey);
  w.Member("endpoint", c.Endpoint);
  w.Member("machine_id", c.MachineID);
  // claude_dir is left out when empty, and on load it then stays empty.
  w.MemberOmitEmpty("claude_dir", c.ClaudeDir);
  w.Member("redact_paths", c.RedactPaths);
  w.Member("poll_seconds", c.PollSeconds);
  w.Member("batch_max", c.BatchMax);
  w.Member("max_request_bytes", c.MaxRequestBytes);
  w.EndObject();
  return w.Take();
}

Result<Config> Decode(std::string_view text) {
  Config c;
  auto st = json::DecodeObject(text, [&](std::string_view key, json::Value& v) -> Status {
    if (json::KeyIs(key, "api_key")) return v.ReadString(&c.APIKey);
    if (json::KeyIs(key, "endpoint")) return v.ReadString(&c.Endpoint);
    if (json::KeyIs(key, "machine_id")) return v.ReadInt(&c.MachineID);
    if (json::KeyIs(key, "claude_dir")) return v.ReadString(&c.ClaudeDir);
    if (json::KeyIs(key, "redact_paths")) return v.ReadBool(&c.RedactPaths);
    if (json::KeyIs(key, "poll_seconds")) return v.ReadInt(&c.PollSeconds);
    if (json::KeyIs(key, "batch_max")) return v.ReadInt(&c.BatchMax);
    if (json::KeyIs(key, "max_request_bytes")) return v.ReadInt(&c.MaxRequestBytes);
    return v.Skip();
  });
  if (!st) return std::unexpected(st.error());
  return c;
}

Result<Config> Load() {
  auto path = Path();
  if (!path) return std::unexpected(path.error());
  auto text = ReadRegularFile(*path);
  if (!text) {
    // Only a missing file means not enrolled; any other read error is passed on unchanged.
    if (text.error().IsNotExist()) {
      return Fail("not enrolled yet \xE2\x80\x94 run: corvane-agent enroll --key <API_KEY>");
    }
    return std::unexpected(text.error());
  }
  auto c = Decode(*text);
  if (!c) return Fail(Error::Wrap("config.json is corrupt: ", c.error()));
  c->applyDefaults();
  return c;
}

Status Config::Save() {
  auto path = Path();
  if (!path) return std::unexpected(path.error());
  applyDefaults();
  return ReplaceFile(*path, Encode(*this), 0600);
}

// Keys of up to ten characters are hidden entirely. Longer ones keep their first six and last four
// characters around six asterisks, so a 24-character key shows 16 characters.
std::string MaskedKey(std::string_view key) {
  if (key.empty()) return "(unset)";
  if (key.size() <= 10) return "**********";
  return std::string(key.substr(0, 6)) + "******" + std::string(key.substr(key.size() - 4));
}

}  // namespace corvane::config
