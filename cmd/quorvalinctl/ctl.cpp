#include "cmd/quorvalinctl/ctl.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>

#include <CLI/CLI.hpp>

#include "internal/base/context.h"
#include "internal/base/io.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/overview/check.h"
#include "internal/overview/metrics.h"
#include "internal/overview/plan.h"
#include "internal/overview/render.h"
#include "internal/overview/status.h"
#include "internal/overview/unitfile.h"
#include "internal/state/owed.h"
#include "internal/state/probes.h"
#include "internal/state/state.h"
#include "internal/state/owedhooks.h"
#include "internal/state/written.h"

namespace quorvalin::ctl {

namespace {

// The configuration the installed units run the daemon with.
constexpr const char* kDefaultConfig = "/etc/quorvalin/quorvalin.yaml";

// The environment file the units load (EnvironmentFile=): SSL_CERT_FILE for a
// private CA, proxies.
constexpr const char* kDefaultEnvFile = "/etc/default/quorvalin";

struct Options {
  std::string config = kDefaultConfig;
  std::string envFile;  // empty: kDefaultEnvFile when it exists
  std::string state;
  std::string textfile;
  bool json = false;
  bool units = false;
  std::string root = "/";
  bool detailed = false;
  bool noProbe = false;
  int warnDays = 21;
  int critDays = 7;
  std::optional<int64_t> staleAfter;  // --stale in seconds; unset: from the daemon's record
};

// There is nothing left to tell anyone when writing a report fails.
void toStdout(std::string_view text) { (void)base::writeAll(STDOUT_FILENO, text); }
void toStderr(std::string_view text) { (void)base::writeAll(STDERR_FILENO, text); }

// A JSON report with its line feed. Texts that are not valid UTF-8 (a path, a
// subject) are written with U+FFFD rather than failing the whole report.
std::string jsonText(const nlohmann::ordered_json& j) {
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Colour only for a person at a terminal that can show it.
bool colourWanted() {
  const char* term = std::getenv("TERM");
  return ::isatty(STDOUT_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr && term != nullptr &&
         std::string_view(term) != "dumb";
}

// The configuration through the daemon's loader, its failure worded as the
// daemon words it.
std::unique_ptr<config::Config> loadConfig(const std::string& path) {
  auto cfg = config::Load(path);
  if (!cfg) {
    toStderr("failed to load config: " + cfg.error().text() + "\n");
    return nullptr;
  }
  return std::move(*cfg);
}

// The state file the daemon would use when started with the same --state.
std::string statePath(const Options& o, const config::Config& cfg) {
  return !o.state.empty() ? o.state : state::DefaultPath(*cfg.Sentry.withDefaults().Environment);
}

// Every problem of the file at once, then the checks of the host; only a file
// without a document to look at ends it early, worded as the daemon words it.
int runCheck(const Options& o) {
  auto inspected = config::Inspect(o.config);
  if (!inspected) {
    toStderr("failed to load config: " + inspected.error().text() + "\n");
    return 1;
  }
  const config::Config& cfg = *inspected->config;
  base::Context ctx;
  std::vector<overview::Finding> findings = overview::ProblemFindings(cfg, inspected->problems);
  // The installed units' sandboxes decide where the daemon may write.
  for (overview::Finding& f :
       overview::Check(ctx, cfg, overview::CheckOptions{o.units, o.config, overview::ReadDaemonSandboxes(o.root)})) {
    f.line = config::LineOf(inspected->lines, f.key);
    findings.push_back(std::move(f));
  }
  // The variables the units load: a line systemd drops (an "export" copied
  // from a shell profile) leaves the daemon without what plan would use.
  const std::string envFile = (o.root == "/" ? "" : o.root) + kDefaultEnvFile;
  if (::access(envFile.c_str(), F_OK) == 0) {
    if (auto text = base::readWholeFile(envFile, 1 << 20); text) {
      for (overview::Finding& f : overview::EnvironmentFileFindings(kDefaultEnvFile, *text)) {
        findings.push_back(std::move(f));
      }
    } else {
      findings.push_back(overview::Finding{overview::Severity::warning, -1, "", kDefaultEnvFile,
                                           text.error().text(), 0});
    }
  }
  toStdout(o.json ? jsonText(overview::CheckJSON(o.config, findings)) : overview::CheckText(findings, colourWanted()));
  return overview::CheckExitCode(findings);
}

int runPlan(const Options& o) {
  auto cfg = loadConfig(o.config);
  if (!cfg) return 1;
  const std::string envFile = !o.envFile.empty() ? o.envFile : kDefaultEnvFile;
  if (!o.envFile.empty() || ::access(envFile.c_str(), F_OK) == 0) {
    if (auto st = overview::ApplyEnvFile(envFile); !st) {
      toStderr("error: " + st.error().text() + "\n");
      return 1;
    }
  }
  const std::string path = statePath(o, *cfg);
  auto st = state::Load(path);
  if (!st) {
    toStderr("error: " + st.error().text() + "\n");
    return 1;
  }
  auto client = overview::NewServiceClient(cfg->Server);
  if (!client) {
    toStderr("error: " + client.error().text() + "\n");
    return 1;
  }
  base::Context ctx;
  overview::ClientReader reader(**client);
  // The daemon rebuilds a lost or broken record from the files in place, so
  // the plan reads such a record as empty, as the daemon's next poll would.
  const state::Written written = state::LoadWritten(state::WrittenPath(path)).value_or(state::Written{});
  const state::Owed owed = state::LoadOwed(state::OwedPath(path)).value_or(state::Owed{});
  // An unreadable record owes what it cannot say; the daemon reports it.
  const state::OwedHooks owedHooks = state::LoadOwedHooks(state::OwedHooksPath(path)).value_or(state::OwedHooks{});
  const overview::PollPlan plan = overview::Plan(ctx, *cfg, **st, reader, &written, &owed, &owedHooks);
  toStdout(o.json ? jsonText(overview::PlanJSON(path, plan)) : overview::PlanText(plan, colourWanted()));
  for (const overview::EntryPlan& e : plan.entries) {
    if (e.outcome == overview::EntryOutcome::fail) toStderr("error: would fail: " + e.error + "\n");
  }
  for (const overview::ServicePlan& s : plan.services) {
    if (s.outcome == overview::ServiceOutcome::heldBack) toStderr("error: would fail: " + s.error + "\n");
  }
  return overview::PlanExitCode(plan, o.detailed);
}

base::Result<overview::StatusReport> statusOf(const Options& o, const config::Config& cfg) {
  overview::StatusOptions opt{o.warnDays, o.critDays, static_cast<int64_t>(std::time(nullptr)), !o.noProbe};
  base::Context ctx;
  auto report = overview::Status(ctx, cfg, statePath(o, cfg), opt);
  if (report) overview::JudgePolls(*report, o.staleAfter);
  return report;
}

// When status cannot read what it judges, monitoring still gets its one line
// (or JSON consumers their document) with the reason, besides the message on
// standard error.
int statusUnknown(const Options& o, std::string reason) {
  const int unknown = static_cast<int>(overview::Level::unknown);
  for (char& c : reason) {
    if (c == '\n') c = ' ';
  }
  const std::string summary = std::string("QUORVALIN UNKNOWN - ") + reason;
  if (o.json) {
    nlohmann::ordered_json j{{"schema", overview::kSchemaVersion}, {"command", "status"}, {"status", "UNKNOWN"},
                             {"exit_code", unknown},        {"summary", summary},    {"reason", reason}};
    toStdout(jsonText(j));
  } else {
    toStdout(summary + "\n");
  }
  return unknown;
}

int runStatus(const Options& o) {
  if (o.warnDays < o.critDays) {
    toStderr("warning: --warn " + std::to_string(o.warnDays) + " is below --crit " + std::to_string(o.critDays) +
             ": no certificate can be WARNING, only OK or CRITICAL\n");
  }
  auto loaded = config::Load(o.config);
  if (!loaded) {
    const std::string reason = "failed to load config: " + loaded.error().text();
    toStderr(reason + "\n");
    return statusUnknown(o, reason);
  }
  const std::unique_ptr<config::Config> cfg = std::move(*loaded);
  auto report = statusOf(o, *cfg);
  if (!report) {
    toStderr("error: " + report.error().text() + "\n");
    return statusUnknown(o, report.error().text());
  }
  toStdout(o.json ? jsonText(overview::StatusJSON(*report)) : overview::StatusText(*report, colourWanted()));
  return static_cast<int>(report->level);
}

int runMetrics(const Options& o) {
  if (!o.textfile.ends_with(".prom")) {
    toStderr("error: --textfile " + o.textfile + ": the textfile collector reads only files ending in .prom\n");
    return 1;
  }
  auto cfg = loadConfig(o.config);
  if (!cfg) return 1;
  // No probe of its own: the packaged unit has no network, and what counts is
  // what the daemon saw after its deploy. Its record gives the served facts.
  const overview::StatusOptions opt{o.warnDays, o.critDays, static_cast<int64_t>(std::time(nullptr)), false};
  auto report = overview::Status(*cfg, statePath(o, *cfg), opt);
  if (!report) {
    toStderr("error: " + report.error().text() + "\n");
    return 1;
  }
  overview::JudgePolls(*report);
  if (!o.noProbe) {
    if (auto seen = state::LoadProbes(state::ProbesPath(report->statePath)); seen) {
      overview::AttachRecordedProbes(*report, *cfg, *seen);
    } else {
      // The files' facts are still worth writing; only the served ones are unknown.
      toStderr("warning: " + seen.error().text() + "; the probe series are left out\n");
    }
  }
  const std::string text = overview::RenderMetrics(*report);
  if (auto st = overview::WriteTextfile(o.textfile, text); !st) {
    toStderr("error: " + st.error().text() + "\n");
    return 1;
  }
  if (o.json) {
    nlohmann::ordered_json j{{"schema", overview::kSchemaVersion}, {"command", "metrics"}, {"textfile", o.textfile},
                             {"status", overview::LevelName(report->level)}, {"bytes", text.size()}};
    toStdout(jsonText(j));
  } else {
    toStdout("wrote " + o.textfile + " (" + std::to_string(text.size()) + " bytes)\n");
  }
  return 0;
}

// Day thresholds cannot be negative. CLI11's own range check would word the
// refusal with the largest double, a 309-digit bound.
const CLI::Validator kNotNegative(
    [](std::string& v) -> std::string {
      if (v.starts_with("-")) return "must not be negative (got " + v + ")";
      return "";
    },
    // No description: CLI11 would add it to the option's type in the help.
    "", "not negative");

// --stale: a positive duration in the configuration's syntax ("15m", "1h30m").
CLI::Option* staleOption(CLI::App* cmd, Options& o) {
  return cmd->add_option_function<std::string>(
      "--stale",
      [&o](const std::string& v) {
        auto d = config::Duration::Parse(v);
        if (!d) throw CLI::ValidationError("--stale", d.error().text());
        if (d->ns < 1'000'000'000) throw CLI::ValidationError("--stale", "must be at least 1s (got " + v + ")");
        o.staleAfter = d->ns / 1'000'000'000;
      },
      "CRITICAL when an entry, or the daemon, has had no successful poll for this long (default: 3 poll "
      "intervals in loop mode, 3 timer periods of 15m in once mode)");
}

void commonOptions(CLI::App* cmd, Options& o, bool withState) {
  cmd->add_option("--config", o.config, "the daemon's YAML configuration file (default: /etc/quorvalin/quorvalin.yaml)")
      ->type_name("FILE");
  if (withState) {
    cmd->add_option("--state", o.state, "the daemon's state file (default: the daemon's default)")->type_name("FILE");
  }
  cmd->add_flag("--json", o.json, "print the report as JSON (schema in docs/quorvalinctl.md)");
}

void defineCommands(CLI::App& app, Options& o) {
  app.set_version_flag("--version", std::string("quorvalinctl ") + QUORVALIN_VERSION);
  app.require_subcommand(1, 1);
  CLI::App* check = app.add_subcommand("check", "report every problem of a configuration and of its units at once");
  commonOptions(check, o, false);
  check->add_flag("--units", o.units, "ask systemd whether it knows every unit named");
  check->add_option("--root", o.root, "read the daemon's units under this folder instead of / (an image, a chroot)")
      ->type_name("DIR");
  CLI::App* plan = app.add_subcommand("plan", "show what the next poll would do (GET requests only)");
  commonOptions(plan, o, true);
  plan->add_option("--env-file", o.envFile,
                   "variables the units load, for the variables not set (default: /etc/default/quorvalin if present)")
      ->type_name("FILE");
  plan->add_flag("--detailed-exitcode", o.detailed, "exit 2 when changes are pending, 0 when nothing would change");
  CLI::App* status = app.add_subcommand("status", "inspect the deployed files and what verify.connect serves");
  commonOptions(status, o, true);
  status->add_option("--warn", o.warnDays, "WARNING below this many days of validity (default: 21)")
      ->check(kNotNegative)->type_name("DAYS");
  status->add_option("--crit", o.critDays, "CRITICAL below this many days of validity (default: 7)")
      ->check(kNotNegative)->type_name("DAYS");
  status->add_flag("--no-probe", o.noProbe, "do not connect to verify.connect addresses; report the files only");
  staleOption(status, o)->type_name("DURATION");
  CLI::App* metrics = app.add_subcommand("metrics", "write the status facts for node_exporter's textfile collector");
  commonOptions(metrics, o, true);
  metrics->add_option("--textfile", o.textfile, "the .prom file to write, atomically")->required()->type_name("PATH");
  metrics->add_flag("--no-probe", o.noProbe, "leave out the series of the daemon's verify.connect probes");
}

// A command-line error ends with 1, or for status, which a monitoring system
// runs, with its UNKNOWN line (or document, with --json) and status 3: a
// check that prints nothing shows up as "(No output)".
int usageError(const std::vector<std::string>& args, const std::string& what) {
  for (const std::string& a : args) {
    if (a.starts_with("-")) continue;
    if (a != "status") return 1;
    Options o;
    for (const std::string& b : args) o.json = o.json || b == "--json";
    return statusUnknown(o, "usage: " + what + " (see quorvalinctl status --help)");
  }
  return 1;
}

}  // namespace

int Run(const std::vector<std::string>& args) {
  CLI::App app{"quorvalinctl: check, plan, status and metrics for quorvalin", "quorvalinctl"};
  Options o;
  defineCommands(app, o);
  try {
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // --help and --version come this way too, with exit code 0.
    const int code = app.exit(e);
    return code == 0 ? 0 : usageError(args, e.what());
  }
  if (app.got_subcommand("check")) return runCheck(o);
  if (app.got_subcommand("plan")) return runPlan(o);
  if (app.got_subcommand("status")) return runStatus(o);
  return runMetrics(o);
}

}  // namespace quorvalin::ctl
