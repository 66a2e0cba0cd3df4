// corvane-receiver: serves the agent's protocol on a local port and stores
// what arrives in SQLite or PostgreSQL, or prints a report of what is stored.
//
// Exit codes: 0 success, 1 a runtime or start-up error ("error: ..." on
// standard error), 2 a bad command line.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "receiver/dashboard.h"
#include "receiver/options.h"
#include "receiver/pricing.h"
#include "receiver/server.h"
#include "receiver/store.h"
#include "receiver/tls.h"
#include "receiver/usage_report.h"
#include "util/build_info.h"

namespace corvane::receiver {
namespace {

int Failed(const Error& e) {
  std::fprintf(stderr, "error: %s\n", e.message().c_str());
  return 1;
}

int UsageError(const std::string& reason) {
  std::fprintf(stderr, "error: %s\nRun 'corvane-receiver --help' for usage.\n", reason.c_str());
  return 2;
}

// The URLs of every address of this host's interfaces but loopback, for a
// receiver that listens on all of them.
std::vector<std::string> InterfaceUrls(const std::string& scheme, int port, bool ipv6) {
  std::vector<std::string> urls;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return urls;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    int family = i->ifa_addr->sa_family;
    if (family != AF_INET && !(ipv6 && family == AF_INET6)) continue;
    char host[NI_MAXHOST];
    socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (getnameinfo(i->ifa_addr, len, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0) {
      continue;
    }
    std::string text = host;
    if (family == AF_INET6) {
      // Link-local addresses need a zone that a URL cannot carry well.
      if (text.rfind("fe80", 0) == 0) continue;
      text = "[" + text + "]";
    }
    urls.push_back(scheme + "://" + text + ":" + std::to_string(port));
  }
  freeifaddrs(list);
  return urls;
}

// The built-in pricing table, or the one --pricing names.
Result<Pricing> LoadPricing(const CommandLine& cl) {
  if (cl.pricing_file.empty()) return Pricing::Default();
  return Pricing::Load(cl.pricing_file);
}

int Report(const CommandLine& cl) {
  auto pricing = LoadPricing(cl);
  if (!pricing) return Failed(pricing.error());
  auto store = OpenStoreReadOnly(cl.db_path);
  if (!store) return Failed(store.error());
  UsageFilter filter{cl.from_day, cl.to_day, cl.machine_id, cl.model};
  auto rows = (*store)->LoadUsage(filter, pricing->long_context_threshold());
  if (!rows) return Failed(rows.error());
  UsageReport report = BuildUsageReport(*rows, filter, *pricing, Now());
  std::string out;
  if (cl.by.empty()) {
    out = OverviewText(report, DescribeStore(cl.db_path));
  } else {
    auto view = ParseReportView(cl.by);
    if (!view) return UsageError(view.error().message());
    out = cl.format == "csv"    ? ViewCsv(report, *view)
          : cl.format == "json" ? ViewJson(report, *view)
                                : ViewText(report, *view);
  }
  std::fputs(out.c_str(), stdout);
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
    if (auto st = keys.Add(key); !st) return Failed(Error::Wrap("--key: ", st.error()));
  }
  for (const std::string& path : cl.keys_files) {
    if (auto st = keys.AddFile(path, cl.allow_insecure_keys_file); !st) return Failed(st.error());
  }
  if (keys.empty()) return UsageError("no API keys to accept: pass --keys-file or --key");
  KeySet viewers;
  for (const std::string& key : cl.viewer_keys) {
    if (auto st = viewers.Add(key); !st) return Failed(Error::Wrap("--viewer-key: ", st.error()));
  }
  for (const std::string& path : cl.viewer_keys_files) {
    if (auto st = viewers.AddFile(path, cl.allow_insecure_keys_file); !st) {
      return Failed(st.error());
    }
  }
  // An agent's key opening the dashboard, or a viewer's key ingesting,
  // would make the two kinds of key one.
  if (viewers.SharesKeyWith(keys)) {
    return Failed(Error("a viewer key is also an agent's API key; give viewers keys of their own"));
  }
  auto pricing = LoadPricing(cl);
  if (!pricing) return Failed(pricing.error());
  if (!cl.seed_given) cl.server.faults.seed = std::random_device{}();

  std::unique_ptr<TlsContext> tls;
  if (!cl.tls_cert.empty()) {
    auto loaded = TlsContext::Load(cl.tls_cert, cl.tls_key);
    if (!loaded) return Failed(loaded.error());
    tls = std::move(*loaded);
  }
  auto store = OpenStore(cl.db_path, StoreOptions{cl.db_connections});
  if (!store) return Failed(store.error());
  // A client that goes away mid-answer must not end the process.
  signal(SIGPIPE, SIG_IGN);

  Receiver receiver(store->get(), std::move(keys), cl.server, stdout,
                    tls ? tls->get() : nullptr);
  Dashboard dashboard(store->get(), std::move(viewers), &*pricing, tls != nullptr);
  receiver.ServeDashboard(&dashboard);
  SignalWatcher watcher(&receiver);
  auto url = receiver.Bind();
  if (!url) return Failed(url.error());
  std::printf("%s\n", url->c_str());
  std::printf("database: %s\n", DescribeStore(cl.db_path).c_str());
  if (!cl.viewer_keys.empty() || !cl.viewer_keys_files.empty()) {
    std::printf("dashboard: %s/ (log in with a viewer key)\n", url->c_str());
  }
  const std::string& host = cl.server.host;
  if (host == "0.0.0.0" || host == "::") {
    std::string scheme = tls ? "https" : "http";
    std::printf("listening on every interface (%s), port %d; agents elsewhere may also use:\n",
                host.c_str(), receiver.port());
    for (const std::string& other : InterfaceUrls(scheme, receiver.port(), host == "::")) {
      std::printf("  %s\n", other.c_str());
    }
  }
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
  if (!cl) return UsageError(cl.error().message());
  switch (cl->command) {
    case CommandLine::Command::kHelp:
      std::fputs(UsageText(cl->help_topic).c_str(), stdout);
      return 0;
    case CommandLine::Command::kVersion:
      std::printf("corvane-receiver %.*s\n", static_cast<int>(kAgentVersion.size()),
                  kAgentVersion.data());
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
