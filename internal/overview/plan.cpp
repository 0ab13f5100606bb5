// The poll plan behind `quorvalinctl plan`.

#include "internal/overview/plan.h"

#include <map>
#include <set>

#include "internal/agent/decide.h"
#include "internal/fsatomic/write.h"
#include "internal/base/text.h"

namespace quorvalin::overview {

namespace {

// The bytes at each path as the poll so far would have left them.
class DiskView {
 public:
  FileChange compare(const std::string& path, const std::string& data) const {
    if (auto it = written_.find(path); it != written_.end()) {
      return it->second == data ? FileChange::same : FileChange::differs;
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
  return false;
}

PollPlan Plan(const base::Context& ctx, const config::Config& cfg, const state::State& st,
              agent::CertReader& reader, const state::Written* written, const state::Owed* owed) {
  agent::PollAPICache memo = agent::newPollAPICache(reader);
  state::State mem = st;
  DiskView disk;
  agent::ServiceTable table;
  std::set<std::string> failed;
  PollPlan plan;
  const state::Written none;
  agent::DriftChecker drift(written != nullptr ? *written : none);

  for (const config::SSLConfig& e : cfg.SSL) {
    agent::EntryDecision d = agent::decideEntry(ctx, e, mem, memo, written != nullptr ? &drift : nullptr);
    EntryPlan p;
    p.name = e.Name;
    p.id = e.ID;
    p.ref = d.ref;
    p.stateKey = d.stateKey;
    p.recordedSerial = d.recorded;
    p.activeSerial = d.active;
    p.outcome = d.outcome;
    if (d.record) p.expires = d.record->Expires;
    // The mode or owner of a link's target is never changed through the link,
    // so it is no repair; the plan shows it all the same.
    for (const agent::FileCheck& c : d.checks) {
      if (c.linkDrift == 0 || c.drift != 0) continue;
      FilePlan fp{c.path, "", 0, FileChange::same, agent::linkDriftText(c.linkDrift)};
      for (const agent::OutputFile& f : agent::fileLayout(e)) {
        if (f.path == c.path) {
          fp.role = agent::fileRoleName(f.role);
          fp.mode = f.mode;
        }
      }
      p.files.push_back(std::move(fp));
    }
    switch (d.outcome) {
      case EntryOutcome::unchanged:
        break;
      case EntryOutcome::update:
        for (const agent::OutputFile& f : d.files) {
          FileChange change = disk.compare(f.path, f.data);
          disk.write(f.path, f.data);
          p.files.push_back(FilePlan{f.path, agent::fileRoleName(f.role), f.mode, change, ""});
        }
        mem.Set(d.stateKey, d.active);
        agent::collectServices(e, table);
        plan.saveState = true;
        break;
      case EntryOutcome::repair: {
        bool rewrite = false;
        for (const agent::FileCheck& c : d.checks) {
          if (c.drift == 0) continue;
          FilePlan fp{c.path, "", 0, FileChange::same, agent::driftText(c.drift)};
          for (const agent::OutputFile& f : d.files) {
            if (f.path != c.path) continue;
            fp.role = agent::fileRoleName(f.role);
            fp.mode = f.mode;
            fp.change = disk.compare(f.path, f.data);
            disk.write(f.path, f.data);
            rewrite = rewrite || fp.change != FileChange::same;
          }
          if (fp.role.empty()) {
            for (const agent::OutputFile& f : agent::fileLayout(e)) {
              if (f.path == c.path) {
                fp.role = agent::fileRoleName(f.role);
                fp.mode = f.mode;
              }
            }
          }
          p.files.push_back(std::move(fp));
        }
        // New bytes make the services act; a mode or owner alone does not.
        if (rewrite) agent::collectServices(e, table);
        break;
      }
      case EntryOutcome::fail:
        p.error = agent::entryError(d).text();
        failed.insert(d.ref);
        break;
    }
    plan.entries.push_back(std::move(p));
  }
  if (owed != nullptr) agent::collectOwed(cfg.SSL, *owed, table);
  plan.services = planServices(agent::decideServices(table, agent::serviceDepsByName(cfg.SSL), failed));
  return plan;
}

int PlanExitCode(const PollPlan& plan, bool detailed) {
  if (plan.failures()) return 1;
  if (detailed && plan.changes()) return 2;
  return 0;
}

}  // namespace quorvalin::overview
