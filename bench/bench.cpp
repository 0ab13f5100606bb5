// What the daemon spends on its hot paths: one log line, the unchanged-file
// check of the atomic writer, decoding the service's answers, and a whole poll
// in which nothing changed (the steady state of every host), against a real
// HTTP server on 127.0.0.1.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/api/decode.h"
#include "internal/base/context.h"
#include "internal/child/child.h"
#include "internal/fsatomic/write.h"
#include "internal/logging/logging.h"
#include "internal/testing/certfake/certfake.h"
#include "internal/testing/tempdir/tempdir.h"

extern char** environ;

namespace {

using namespace quorvalin;

int devNull() {
  static int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

void BM_JSONLogLine(benchmark::State& state) {
  base::Logger log(logging::NewJSONHandler(devNull(), base::kLevelInfo));
  base::Error err("ssl \"web\": GET https://certs.example/api/v1/cert/web: status=503 body=\"\"");
  for (auto _ : state) {
    log.Error("error", {{"err", err}, {"name", "web"}, {"id", "prod"}});
  }
}
BENCHMARK(BM_JSONLogLine);

void BM_WriteFileAtomicUnchanged(benchmark::State& state) {
  tempdir::TempDir dir("qvl-bench-");
  std::string data(static_cast<size_t>(state.range(0)), 'x');
  std::string path = dir / "cert.pem";
  if (!fsatomic::WriteFileAtomic(path, data, 0644, nullptr)) std::abort();
  for (auto _ : state) {
    auto res = fsatomic::WriteFileAtomic(path, data, 0644, nullptr);
    if (!res || res->changed) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteFileAtomicUnchanged)->Arg(4 << 10)->Arg(64 << 10);

std::string summaryJSON(int i) {
  return fmt::format(R"({{"serial": "{:024x}", "active": {}, "status": "{}", "managed": true, )"
                     R"("expires": "2030-01-01T00:00:00Z"}})",
                     i, i == 0, i == 0 ? "active" : "expired");
}

// The summary list of n elements, as the service writes it.
std::string summaryList(int n) {
  std::string body = "[";
  for (int i = 0; i < n; ++i) body += (i == 0 ? "" : ", ") + summaryJSON(i);
  return body + "]";
}

// Two summaries (the answer of every poll for every entry), and about 10 MB
// of them.
void BM_DecodeSummaries(benchmark::State& state) {
  const std::string body = summaryList(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<api::CertSummary> out;
    if (!api::decodeSummaries(body, out)) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_DecodeSummaries)->Arg(2)->Arg(76000)->Unit(benchmark::kMicrosecond);

// A record whose certificate text is about 10 MB of PEM lines.
void BM_DecodeDetailLarge(benchmark::State& state) {
  std::string body = R"({"name": "big", "active": true, "status": "active", "managed": true, "serial": "01", )"
                     R"("expires": "2030-01-01T00:00:00Z", "cert": "-----BEGIN CERTIFICATE-----\n)";
  for (int i = 0; i < 151000; ++i) body += "MIIBszCCAVmgAwIBAgIUXv3m8vA0tqQ2b4H0bFQ0m8Wc8yYwCgYIKoZIzj0EAwIw\\n";
  body += R"(-----END CERTIFICATE-----\n", "chain": "", "key": ""})";
  for (auto _ : state) {
    api::CertDetail out;
    if (!api::decodeDetail(body, out)) std::abort();
    benchmark::DoNotOptimize(out.Cert.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_DecodeDetailLarge)->Unit(benchmark::kMillisecond);

// A poll over N entries whose serials are all recorded: one summary request
// per entry over the kept connection, no file touched, no state written.
void BM_PollUnchanged(benchmark::State& state) {
  tempdir::TempDir dir("qvl-bench-");
  certfake::Server svc;
  config::Config cfg;
  cfg.Server.BaseURL = svc.BaseURL();
  cfg.Server.Timeout.ns = 10'000'000'000;
  cfg.PollInterval.ns = 300'000'000'000;
  const int n = static_cast<int>(state.range(0));
  for (int i = 0; i < n; ++i) {
    std::string name = "cert-" + std::to_string(i);
    certfake::Summary sum;
    sum.serial = "01";
    sum.active = true;
    svc.SetSummaries(name, {sum});
    certfake::Detail d;
    d.name = name;
    d.serial = "01";
    d.cert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----";
    d.key = "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----";
    svc.SetDetail(name, "01", d);
    config::SSLConfig e;
    e.Name = name;
    e.Path.Full = dir / (name + ".pem");
    cfg.SSL.push_back(e);
  }
  auto log = std::make_shared<base::Logger>(logging::NewJSONHandler(devNull(), base::kLevelInfo));
  auto ag = agent::New(cfg, log, dir / "state.json");
  if (!ag) std::abort();
  base::Context ctx;
  if (!(*ag)->PollOnce(ctx)) std::abort();  // deploys everything once
  for (auto _ : state) {
    if (!(*ag)->PollOnce(ctx)) std::abort();
  }
  state.counters["requests_per_poll"] =
      static_cast<double>(svc.Requests().size() - static_cast<size_t>(2 * n)) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PollUnchanged)->Arg(1)->Arg(50)->Unit(benchmark::kMicrosecond);

// A poll over N entries whose files were all removed, so each is repaired:
// with hooks (Arg 1) each entry also runs /bin/true as a deploy hook, so the
// difference between the two is what the hooks cost the poll.
void BM_PollRepairHooks(benchmark::State& state) {
  tempdir::TempDir dir("qvl-bench-");
  certfake::Server svc;
  config::Config cfg;
  cfg.Server.BaseURL = svc.BaseURL();
  cfg.Server.Timeout.ns = 10'000'000'000;
  cfg.PollInterval.ns = 300'000'000'000;
  const int n = static_cast<int>(state.range(0));
  for (int i = 0; i < n; ++i) {
    std::string name = "cert-" + std::to_string(i);
    certfake::Summary sum;
    sum.serial = "01";
    sum.active = true;
    svc.SetSummaries(name, {sum});
    certfake::Detail d;
    d.name = name;
    d.serial = "01";
    d.cert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----";
    d.key = "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----";
    svc.SetDetail(name, "01", d);
    config::SSLConfig e;
    e.Name = name;
    e.Path.Full = dir / (name + ".pem");
    if (state.range(1) != 0) {
      config::Hook h;
      h.Command = {"/bin/true"};
      e.Exec.push_back(h);
    }
    cfg.SSL.push_back(e);
  }
  auto log = std::make_shared<base::Logger>(logging::NewJSONHandler(devNull(), base::kLevelInfo));
  auto ag = agent::New(cfg, log, dir / "state.json");
  if (!ag) std::abort();
  base::Context ctx;
  if (!(*ag)->PollOnce(ctx)) std::abort();  // deploys everything once
  for (auto _ : state) {
    state.PauseTiming();
    for (const config::SSLConfig& e : cfg.SSL) std::filesystem::remove(e.Path.Full);
    state.ResumeTiming();
    if (!(*ag)->PollOnce(ctx)) std::abort();
  }
}
// One /bin/true: through the daemon's child runner as a hook runs it (its
// scrubbed environment, a session, the watch on output and exit), and bare
// posix_spawn and waitpid, for the floor.
void BM_ChildRunTrue(benchmark::State& state) {
  base::Context ctx;
  child::Options opts;
  opts.session = true;
  opts.keepOutput = 8192;
  opts.timeout = std::chrono::seconds(30);
  opts.grace = std::chrono::seconds(5);
  for (auto _ : state) {
    auto exit = child::Run(ctx, "/bin/true", {"/bin/true"}, opts);
    if (!exit || !exit->succeeded()) std::abort();
  }
}
BENCHMARK(BM_ChildRunTrue)->Unit(benchmark::kMicrosecond);

void BM_PosixSpawnTrue(benchmark::State& state) {
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) std::abort();
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_PosixSpawnTrue)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_PollRepairHooks)->Args({100, 0})->Args({100, 1})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
