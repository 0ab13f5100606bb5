// The poll plan behind `quorvalinctl plan`.

#include "internal/overview/plan.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <set>

#include "internal/agent/apply.h"
#include "internal/agent/decide.h"
#include "internal/agent/fold.h"
#include "internal/agent/format.h"
#include "internal/agent/hooks.h"
#include "internal/agent/services.h"
#include "internal/fsatomic/write.h"
#include "internal/base/text.h"

namespace quorvalin::overview {

namespace {

// The bytes at each path as the poll so far would have left them.
class DiskView {
 public:
  // With `byBytes` false (a format whose bytes differ at every build) a file
  // that is there differs: the decision already judged it and wants it written.
  FileChange compare(const std::string& path, const std::string& data, bool byBytes) const {
    if (auto it = written_.find(path); it != written_.end()) {
      return byBytes && it->second == data ? FileChange::same : FileChange::differs;
    }
    if (!byBytes) {
      struct stat st {};
      return ::stat(path.c_str(), &st) != 0 && errno == ENOENT ? FileChange::missing : FileChange::differs;
    }
    // The daemon's own comparison: a pipe, device or folder there is never
    // opened and differs, and no more than the data is read.
    auto same = fsatomic::osSameContent(path, data);
    if (!same) return base::is(same.error(), base::Code::kNotExist) ? FileChange::missing : FileChange::unreadable;
    return *same ? FileChange::same : FileChange::differs;
  }
  void write(const std::string& path, const std::string& data) { written_[path] = data; }

 private:
  std::map<std::string, std::string> written_;
};

// The fold's applier for a plan: the daemon's decision of which files an
// entry writes, with a sink that compares them with the disk as the poll so
// far would have left it, and each entry reported.
class PlanApplier final : public agent::PollApplier, public agent::FileSink {
 public:
  explicit PlanApplier(PollPlan& plan) : plan_(plan) {}

  agent::FileSink& sink() override { return *this; }
  base::Result<std::vector<bool>> replace(const std::vector<const agent::OutputFile*>& files,
                                          const fsatomic::Ownership&) override {
    std::vector<bool> out;
    out.reserve(files.size());
    for (const agent::OutputFile* f : files) {
      const FileChange change = disk_.compare(f->path, f->data, agent::fileFormat(f->role).comparesBytes());
      disk_.write(f->path, f->data);
      changes_[f] = change;
      out.push_back(change != FileChange::same);
    }
    return out;
  }
  base::Status settle(const config::SSLConfig&, const agent::EntryDecision&) override { return {}; }

  void settled(const config::SSLConfig& e, const agent::EntryDecision& d, const agent::AppliedEntry* applied) override {
    deploys_.note(e, d, applied != nullptr && applied->changed);
    EntryPlan p{e.Name, e.ID, d.ref, d.stateKey, d.outcome, d.recorded, d.active, {}, "", {}};
    if (d.record) p.expires = d.record->Expires;
    // The mode or owner of a link's target is never changed through the link,
    // so it is no repair; the plan shows it all the same.
    for (const agent::FileCheck& c : d.checks) {
      if (c.linkDrift == 0 || c.drift != 0) continue;
      p.files.push_back(FilePlan{c.file.path, c.file.role, c.file.mode, FileChange::same,
                                 agent::linkDriftText(c.linkDrift)});
    }
    if (applied != nullptr) {
      for (const agent::AppliedFile& a : applied->files) {
        const agent::OutputFile& f = *a.file;
        auto change = changes_.find(&f);
        p.files.push_back(FilePlan{f.path, f.role, f.mode, change != changes_.end() ? change->second : FileChange::same,
                                   a.drift != 0 ? agent::driftText(a.drift) : std::string()});
      }
    }
    changes_.clear();
    if (d.outcome == EntryOutcome::fail) p.error = agent::entryError(d).text();
    if (d.outcome == EntryOutcome::update) plan_.saveState = true;
    plan_.entries.push_back(std::move(p));
  }

  const agent::HookDeploys& deploys() const { return deploys_; }

 private:
  PollPlan& plan_;
  DiskView disk_;
  std::map<const agent::OutputFile*, FileChange> changes_;  // the entry being applied
  agent::HookDeploys deploys_;
};

std::vector<ServicePlan> planServices(const std::vector<agent::ServiceDecision>& decided) {
  std::vector<ServicePlan> out;
  out.reserve(decided.size());
  for (const agent::ServiceDecision& d : decided) {
    ServicePlan p{d.name, std::string(config::serviceActionText(d.action)), d.outcome, {}, d.blockedBy, ""};
    if (d.outcome == ServiceOutcome::heldBack) {
      p.error = agent::heldBackError(d.name, d.action, d.blockedBy).text();
    } else if (d.outcome == ServiceOutcome::run) {
      p.commands = agent::serviceCommands(d.name, d.action);
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

const char* EntryOutcomeName(EntryOutcome o) {
  switch (o) {
    case EntryOutcome::unchanged:
      return "unchanged";
    case EntryOutcome::update:
      return "update";
    case EntryOutcome::repair:
      return "repair";
    case EntryOutcome::fail:
      return "fail";
  }
  return "fail";
}

const char* FileChangeName(FileChange c) {
  switch (c) {
    case FileChange::same:
      return "same";
    case FileChange::missing:
      return "missing";
    case FileChange::differs:
      return "differs";
    case FileChange::unreadable:
      return "unreadable";
  }
  return "unreadable";
}

const char* ServiceOutcomeName(ServiceOutcome o) {
  switch (o) {
    case ServiceOutcome::run:
      return "run";
    case ServiceOutcome::skip:
      return "skip";
    case ServiceOutcome::heldBack:
      return "held_back";
  }
  return "held_back";
}

bool PollPlan::failures() const {
  for (const EntryPlan& e : entries) {
    if (e.outcome == EntryOutcome::fail) return true;
  }
  for (const ServicePlan& s : services) {
    if (s.outcome == ServiceOutcome::heldBack) return true;
  }
  return false;
}

bool PollPlan::changes() const {
  if (saveState) return true;
  for (const EntryPlan& e : entries) {
    if (e.outcome == EntryOutcome::repair) return true;
  }
  for (const ServicePlan& s : services) {
    if (s.outcome == ServiceOutcome::run) return true;
  }
  return !hooks.empty();
}

PollPlan Plan(const base::Context& ctx, const config::Config& cfg, const state::State& st,
              agent::CertReader& reader, const state::Written* written, const state::Owed* owed,
              const state::OwedHooks* owedHooks) {
  state::State mem = st;
  PollPlan plan;
  PlanApplier applier(plan);
  const state::Written none;
  agent::DriftChecker drift(written != nullptr ? *written : none);
  const agent::PollFold fold =
      agent::foldPoll(ctx, cfg.SSL, mem, reader, written != nullptr ? &drift : nullptr, owed, applier);
  plan.services = planServices(fold.services);
  const state::OwedHooks noHooks;
  for (const agent::HookCall& h :
       agent::dueHooks(cfg.SSL, applier.deploys().changed, applier.deploys().failed, owedHooks != nullptr ? *owedHooks : noHooks)) {
    plan.hooks.push_back(HookPlan{agent::sslDependencyRef(*h.entry), h.hook->Command,
                                  h.repaired ? "repaired" : "updated", h.owed});
  }
  return plan;
}

int PlanExitCode(const PollPlan& plan, bool detailed) {
  if (plan.failures()) return 1;
  if (detailed && plan.changes()) return 2;
  return 0;
}

}  // namespace quorvalin::overview
