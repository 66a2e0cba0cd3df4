// corvane-receiver: serves the agent's protocol on a local port and stores
// what arrives in SQLite, or prints a report of what is stored.
//
// Exit codes: 0 success, 1 a runtime error ("error: ..." on standard
// error), 2 a bad command line.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "receiver/options.h"
#include "receiver/server.h"
#include "receiver/store.h"

namespace corvane::receiver {
namespace {

int Failed(const Error& e) {
  std::fprintf(stderr, "error: %s\n", e.message().c_str());
  return 1;
}

int Report(const CommandLine& cl) {
  auto store = Store::OpenReadOnly(cl.db_path);
  if (!store) return Failed(store.error());
  auto report = (*store)->LoadReport();
  if (!report) return Failed(report.error());
  std::fputs(RenderReport(*report, cl.db_path).c_str(), stdout);
  return 0;
}

// Waits for SIGINT or SIGTERM, which every thread blocks, and stops the
// receiver so that the database is closed cleanly.
class SignalWatcher {
 public:
  explicit SignalWatcher(Receiver* receiver) {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    // Blocked before any other thread starts, so that all of them inherit
    // the mask and only the watcher takes the signals.
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    thread_ = std::thread([this, receiver] {
      int sig = 0;
      sigwait(&signals_, &sig);
      receiver->Stop();
    });
  }
  ~SignalWatcher() {
    // Wakes the watcher when the server stopped on its own.
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }

 private:
  sigset_t signals_;
  std::thread thread_;
};

int Serve(CommandLine& cl) {
  KeySet keys;
  for (const std::string& key : cl.keys) {
    if (auto st = keys.Add(key); !st) return Failed(st.error());
  }
  for (const std::string& path : cl.keys_files) {
    if (auto st = keys.AddFile(path); !st) return Failed(st.error());
  }
  if (keys.empty()) {
    std::fprintf(stderr, "error: no API keys to accept: pass --key or --keys-file\n");
    return 2;
  }
  if (!cl.seed_given) cl.server.faults.seed = std::random_device{}();

  auto store = Store::Open(cl.db_path);
  if (!store) return Failed(store.error());
  // A client that goes away mid-answer must not end the process.
  signal(SIGPIPE, SIG_IGN);

  Receiver receiver(store->get(), std::move(keys), cl.server, stdout);
  SignalWatcher watcher(&receiver);
  auto url = receiver.Bind();
  if (!url) return Failed(url.error());
  std::printf("%s\n", url->c_str());
  const FaultOptions& f = cl.server.faults;
  if (f.any()) {
    std::printf("faults: fail-rate %g, drop-rate %g, delay-ms %lld, seed %llu\n", f.fail_rate,
                f.drop_rate, static_cast<long long>(f.delay_ms),
                static_cast<unsigned long long>(f.seed));
  }
  std::fflush(stdout);
  if (auto st = receiver.Serve(); !st) return Failed(st.error());
  return 0;
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto cl = ParseCommandLine(args);
  if (!cl) {
    std::fprintf(stderr, "error: %s\n", cl.error().message().c_str());
    std::fputs(UsageText().c_str(), stdout);
    return 2;
  }
  switch (cl->command) {
    case CommandLine::Command::kHelp:
      std::fputs(UsageText().c_str(), stdout);
      return 0;
    case CommandLine::Command::kReport:
      return Report(*cl);
    case CommandLine::Command::kServe:
      return Serve(*cl);
  }
  return 0;
}

}  // namespace
}  // namespace corvane::receiver

int main(int argc, char** argv) { return corvane::receiver::Main(argc, argv); }
