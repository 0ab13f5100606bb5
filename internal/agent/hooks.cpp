/*
 * Runs the commands configured for certificate entries once a poll has settled them, and keeps
 * track of those a repair still owes. HookDeploys::note takes in each entry's outcome, owingHooks
 * adds this poll's repairs to the earlier debts, and runHooks runs what dueHooks picks from both
 * and returns the debts that remain. Each run goes through runHook, which checks the program
 * before starting it as a child process. Entries are tracked by address from note onwards, so the
 * same vector, neither copied nor resized, has to serve the whole sequence.
 */
#include "internal/agent/hooks.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "internal/agent/reader.h"
#include "internal/agent/services.h"
#include "internal/base/text.h"
#include "internal/child/child.h"
#include "internal/config/config.h"

namespace quorvalin::agent {

namespace {

// Cuts at the last slash: "/opt/h/run" gives "/opt/h". For "/run" the slash is at index 0 and the
// cut would leave an empty string, so the root is returned instead.
std::string parentFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return path.substr(0, slash);
}

// A folder lets its owner and writers swap the hook below it for a program of
// their own, which root would then run.
base::Status checkHookFolders(const std::string& resolved, const std::string& path) {
  return config::CheckRootFolders(resolved, path, "hook", "hook");
}

}  // namespace

std::vector<std::string> hookEnvironment(const config::SSLConfig& entry, const HookEvent& ev) {
  std::vector<std::string> env = child::Environment({"JOURNAL_STREAM", "QUORVALIN_NAME", "QUORVALIN_ID",
                                                     "QUORVALIN_SERIAL", "QUORVALIN_PREVIOUS_SERIAL",
                                                     "QUORVALIN_EVENT", "QUORVALIN_CERT", "QUORVALIN_KEY",
                                                     "QUORVALIN_FULL"});
  env.push_back("QUORVALIN_NAME=" + entry.Name);
  env.push_back("QUORVALIN_ID=" + entry.ID);
  env.push_back("QUORVALIN_SERIAL=" + ev.serial);
  env.push_back("QUORVALIN_PREVIOUS_SERIAL=" + ev.previous);
  env.push_back("QUORVALIN_EVENT=" + ev.event);
  // A path the entry does not configure leaves its variable out instead of setting it to an empty
  // string.
  if (!entry.Path.Cert.empty()) env.push_back("QUORVALIN_CERT=" + entry.Path.Cert);
  if (!entry.Path.Key.empty()) env.push_back("QUORVALIN_KEY=" + entry.Path.Key);
  if (!entry.Path.Full.empty()) env.push_back("QUORVALIN_FULL=" + entry.Path.Full);
  return env;
}

// Checks run from cheap to costly and the first refusal is returned. Ownership, mode and folders
// matter only when euid is 0; any other user needs just a regular file. stat follows links, so the
// owner and mode judged here are those of the target.
base::Status checkHookSafe(const std::string& path, uid_t euid) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::fail(base::sysError("hook " + path, errno));
  if (!S_ISREG(st.st_mode)) return base::fail(fmt::format("hook {} is not a regular file", path));
  if (euid != 0) return {};
  if (st.st_uid != 0) {
    return base::fail(fmt::format("hook {} is owned by uid {}, not root; run: chown root {}", path, st.st_uid, path));
  }
  // Mode 0755 has neither bit of 022 and passes; 0775 leaves 020 and is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::fail(fmt::format("hook {} is writable by group or others; run: chmod go-w {}", path, path));
  }
  // A link is judged where it lies too: whoever can change its folder can
  // point it elsewhere.
  struct stat link {};
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    // The link's folder is resolved, not the link itself, which would lead to the target's folder;
    // that one is checked below. realpath allocates the buffer when given null, hence the free
    // deleter.
    std::unique_ptr<char, decltype(&std::free)> dir(::realpath(parentFolder(path).c_str(), nullptr), &std::free);
    if (!dir) return base::fail(base::sysError("resolve " + parentFolder(path), errno));
    if (auto ok = checkHookFolders(std::string(dir.get()) + "/", path); !ok) return ok;
  }
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return base::fail(base::sysError("resolve " + path, errno));
  return checkHookFolders(real.get(), path);
}

// Needs a non-empty Command, whose first element is the program. Each failure comes back in the
// outcome's status, prefixed with the entry and the hook; output, cut and duration are filled in
// only once the child has run.
HookOutcome runHook(const base::Context& ctx, const config::SSLConfig& entry, const config::Hook& hook,
                    const HookEvent& ev, uid_t euid, const std::function<void()>& tick,
                    std::chrono::nanoseconds tickEvery) {
  HookOutcome out;
  const std::string& path = hook.Command.front();
  auto failed = [&](const std::string& cause) {
    out.status = base::fail(base::Error("ssl " + base::quote(sslDependencyRef(entry)) + ": hook " + path + ": " + cause));
    return out;
  };
  // Only the colon right after the path marks a failed stat: "hook /x is not a regular file" lacks
  // it and is passed on as it stands.
  if (auto safe = checkHookSafe(path, euid); !safe) {
    // A hook that is not there reads as the start's failure would.
    if (safe.error().text().starts_with("hook " + path + ": ")) {
      return failed("exec " + path + ": " + base::errnoText(safe.error().sysErrno()));
    }
    return failed(safe.error().text());
  }
  child::Options opts;
  opts.env = hookEnvironment(entry, ev);
  opts.session = true;
  opts.keepOutput = kHookOutputKeep;
  opts.timeout = hook.timeout().value();
  opts.grace = kHookKillGrace;
  opts.tick = tick;
  opts.tickEvery = tickEvery;
  auto exit = child::Run(ctx, path, hook.Command, opts);
  if (!exit) {
    // A cancelled start is marked as stopped, so that runHooks does not report it as an error.
    out.stopped = base::is(exit.error(), base::Code::kCanceled);
    const int err = exit.error().sysErrno();
    // An errno of 0 means there is no system cause to name, so the error's own text is used.
    return failed(err != 0 ? "exec " + path + ": " + base::errnoText(err) : exit.error().text());
  }
  out.output = std::move(exit->output);
  out.cut = exit->cut;
  out.took = exit->took;
  out.stopped = exit->ended;
  if (exit->succeeded()) return out;
  return failed(exit->cause(opts.timeout));
}

// An update runs each hook of its entry; a repair runs only those set to HookOn::changed.
bool hookRunsFor(const config::Hook& hook, bool repaired) {
  return !repaired || hook.When == config::HookOn::changed;
}

// The whole command is part of the identity, so editing one argument makes a different hook, and a
// debt under the old command no longer matches.
state::OwedHook owedHook(const config::SSLConfig& entry, const config::Hook& hook) {
  return state::OwedHook{sslStateKey(entry), hook.Command};
}

state::OwedHooks configuredOwedHooks(const std::vector<config::SSLConfig>& entries, const state::OwedHooks& owed) {
  state::OwedHooks kept;
  for (const config::SSLConfig& entry : entries) {
    for (const config::Hook& hook : entry.Exec) {
      if (state::OwedHook h = owedHook(entry, hook); owed.contains(h)) kept.insert(std::move(h));
    }
  }
  return kept;
}

void HookDeploys::note(const config::SSLConfig& entry, const EntryDecision& d, bool rewrote) {
  if (entry.Exec.empty()) return;
  switch (d.outcome) {
    case EntryOutcome::fail:
      failed.insert(&entry);
      return;
    case EntryOutcome::update:
      // False marks an update, true a repair. An update counts even when no bytes were rewritten,
      // while a repair counts only if they were.
      changed[&entry] = false;
      events[&entry] = HookEvent{"updated", d.active, d.recorded.value_or("")};
      return;
    case EntryOutcome::repair:
      if (rewrote) changed[&entry] = true;
      break;
    case EntryOutcome::unchanged:
      break;
  }
  // An owed hook is told of the repair that owed it.
  events[&entry] = HookEvent{"repaired", d.active, ""};
}

// Calls come out in configuration order, at most one per hook of an entry. A hook that is both due
// for an update and owed takes the first branch and runs once, as an update.
std::vector<HookCall> dueHooks(const std::vector<config::SSLConfig>& entries,
                               const std::map<const config::SSLConfig*, bool>& changed,
                               const std::set<const config::SSLConfig*>& failed, const state::OwedHooks& owed) {
  std::vector<HookCall> out;
  if (changed.empty() && owed.empty()) return out;
  for (const config::SSLConfig& entry : entries) {
    // A failed entry runs nothing this poll; its debts stay, since only a successful run removes
    // one.
    if (entry.Exec.empty() || failed.contains(&entry)) continue;
    const auto it = changed.find(&entry);
    for (const config::Hook& hook : entry.Exec) {
      if (it != changed.end() && hookRunsFor(hook, it->second)) {
        out.push_back(HookCall{&entry, &hook, it->second, false});
      } else if (!owed.empty() && owed.contains(owedHook(entry, hook))) {
        out.push_back(HookCall{&entry, &hook, true, true});
      }
    }
  }
  return out;
}

namespace {

bool namesUnitIn(const config::SSLConfig& entry, const std::set<std::string>& units) {
  for (const config::Service& svc : entry.Service) {
    if (units.contains(svc.Name)) return true;
  }
  return false;
}

}  // namespace

state::OwedHooks owingHooks(const std::vector<config::SSLConfig>& entries, const HookDeploys& deploys,
                            const state::OwedHooks& owedBefore) {
  // The poll of a host without hooks, or with nothing to run, passes here at no cost.
  if (owedBefore.empty() && deploys.changed.empty()) return {};
  // A hook no configuration names any more is owed to nobody.
  state::OwedHooks owing = configuredOwedHooks(entries, owedBefore);
  for (const auto& [entry, repaired] : deploys.changed) {
    if (!repaired) continue;
    for (const config::Hook& hook : entry->Exec) {
      // The debt is entered before the hook has run and leaves the set only in runHooks. Updates
      // add none.
      if (hookRunsFor(hook, true)) owing.insert(owedHook(*entry, hook));
    }
  }
  return owing;
}

// Expects owingHooks's result as `owing`. The list of calls is fixed before the first one runs, so
// erasing a debt along the way does not drop a later call.
state::OwedHooks runHooks(const base::Context& ctx, const std::vector<config::SSLConfig>& entries,
                          const HookDeploys& deploys, const std::set<std::string>& notActed,
                          const state::OwedHooks& owing, PollLedger& ledger, const HookPhase& phase,
                          std::vector<base::Error>& errs) {
  state::OwedHooks owedNow = owing;
  for (const HookCall& call : dueHooks(entries, deploys.changed, deploys.failed, owing)) {
    const config::SSLConfig& entry = *call.entry;
    // Its units are retried first: for an update with them, for a repair
    // through the owed record. After a stop nothing more is started; the next
    // run does it.
    if (namesUnitIn(entry, notActed) || ctx.Done()) {
      // The skipped hook keeps its debt if it has one; the ledger is told in either case, as an
      // update has no debt to fall back on.
      ledger.actionFailed(entry);
      continue;
    }
    const auto ev = deploys.events.find(&entry);
    // An owed hook can belong to an entry that note did not see this poll; it is then told of a
    // repair with both serials empty.
    const HookEvent event = ev != deploys.events.end() ? ev->second : HookEvent{"repaired", "", ""};
    if (phase.progress) phase.progress();
    const HookOutcome out = runHook(ctx, entry, *call.hook, event, phase.euid, phase.progress, phase.tickEvery);
    const std::string& program = call.hook->Command.front();
    if (out.status) {
      // Success settles the debt whichever way the hook came due: one owed from an earlier repair
      // is also cleared when it runs for an update.
      owedNow.erase(owedHook(entry, *call.hook));
      phase.log.Info("hook ran", {{"name", entry.Name},
                                  {"id", entry.ID},
                                  {"hook", program},
                                  {"event", event.event},
                                  {"duration", base::formatDuration(out.took)}});
      continue;
    }
    ledger.actionFailed(entry);
    // A hook a stop ended is no failed hook: the next run runs it again.
    if (out.stopped || ctx.Done()) continue;
    errs.push_back(out.status.error());
    std::vector<base::Attr> attrs{{"name", entry.Name}, {"id", entry.ID}, {"hook", program}, {"output", out.output}};
    if (out.cut > 0) attrs.emplace_back("output_cut", static_cast<int64_t>(out.cut));
    phase.capture(out.status.error(), std::move(attrs));
  }
  return owedNow;
}

}  // namespace quorvalin::agent
