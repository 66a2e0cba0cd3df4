// corvane-cron: runs a scheduled job and records the run in the cron-run
// log, so that the agent can upload it.
//
//   corvane-cron [--name NAME] [--] COMMAND [ARG...]
//   corvane-cron --help | --version
//
// The wrapper's own options end at "--" or at the first word that does not
// begin with "-"; every later word is the job's, so a job's own --help or
// --version reach the job. "help" and "version" are the wrapper's own words
// only as the very first word ("corvane-cron -- version" runs a program of
// that name). Help and version go to standard output with exit status 0; a
// mistake in the wrapper's words is reported on standard error, with the
// usage line, and exit status 2.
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
