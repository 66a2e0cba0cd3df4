// corvane-cron: runs a scheduled job and records the run in the cron-run
// log, so that the agent can upload it.
//
//   corvane-cron [--name NAME] -- COMMAND [ARG...]
//
// The command is found on the search path and runs with the wrapper's
// standard streams and environment. The wrapper forwards SIGINT, SIGTERM and
// SIGHUP to it, waits for it, appends one line to cron-runs.jsonl and exits
// with the command's status (128 + the signal number when a signal ended it,
// 127 when it could not be started).
#pragma once

namespace corvane::cron {

int WrapperMain(int argc, char** argv);

}  // namespace corvane::cron
