// Commands whose engines are still being built: they check their options
// like the finished commands will, then say that they are not available.
#include "cli/commands.h"
#include "cli/flags.h"

namespace corvane::cli {

Status cmdEnroll(const Words& words) {
  if (auto p = parseFlags(words); p.err) return Fail(*p.err);
  return Fail("enroll is not available yet");
}
Status cmdDoctor(const Words&) { return Fail("doctor is not available yet"); }
Status cmdRun(const Words& words, bool) {
  if (auto p = parseFlags(words); p.err) return Fail(*p.err);
  return Fail("once and run are not available yet");
}

}  // namespace corvane::cli
