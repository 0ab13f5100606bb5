// The poll plan behind `quorvalinctl plan`.

#include "internal/overview/plan.h"

#include <map>
#include <set>

#include "internal/agent/files.h"
#include "internal/agent/ownership.h"
#include "internal/agent/pem.h"
#include "internal/agent/services.h"
#include "internal/base/io.h"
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
    auto have = base::readWholeFile(path);
    if (!have) return base::is(have.error(), base::Code::kNotExist) ? FileChange::missing : FileChange::unreadable;
    return *have == data ? FileChange::same : FileChange::differs;
  }
  void write(const std::string& path, const std::string& data) { written_[path] = data; }

 private:
  std::map<std::string, std::string> written_;
};

// The sync of one entry up to the point of writing. On success the plan's
// outcome is unchanged or update; on failure the cause is returned.
base::Status planEntry(const base::Context& ctx, const config::SSLConfig& e, state::State& st,
                       agent::CertReader& reader, DiskView& disk, EntryPlan& out) {
  auto summaries = reader.GetActiveSummary(ctx, e.Name);
  if (!summaries) return base::fail(summaries.error());
  auto serial = agent::activeSerial(**summaries, e.Name);
  if (!serial) return base::fail(serial.error());
  out.activeSerial = *serial;
  if (out.recordedSerial && *out.recordedSerial == *serial) return {};

  auto detail = agent::activeRecord(ctx, reader, e.Name, *serial);
  if (!detail) return base::fail(detail.error());
  out.expires = (*detail)->Expires;
  // The file output resolves the ownership before it builds anything.
  if (auto own = agent::resolveOwnership(e.Access.Owner, e.Access.Group); !own) return base::fail(own.error());
  auto files = agent::buildFiles(e, **detail);
  if (!files) return base::fail(files.error());

  for (const agent::OutputFile& f : *files) {
    FileChange change = disk.compare(f.path, f.data);
    disk.write(f.path, f.data);
    out.files.push_back(FilePlan{f.path, agent::fileRoleName(f.role), f.mode, change});
  }
  st.Set(out.stateKey, *serial);
  out.outcome = EntryOutcome::update;
  return {};
}

std::vector<std::string> commandsFor(const std::string& unit, const std::string& action) {
  if (action == "reload") return {"systemctl reload " + unit};
  if (action == "restart") return {"systemctl restart " + unit};
  if (action == "reload_or_restart") return {"systemctl reload " + unit, "systemctl restart " + unit};
  return {};
}

std::vector<ServicePlan> planServices(const config::Config& cfg, const agent::ServiceTable& table,
                                      const std::set<std::string>& failed) {
  const agent::DependencyIndex deps = agent::serviceDepsByName(cfg.SSL);
  std::vector<ServicePlan> out;
  // ServiceTable is ordered by bytes, the order the daemon acts in.
  for (const auto& [name, action] : table) {
    ServicePlan p{name, action, ServiceOutcome::run, {}, agent::blockedDependencies(name, deps, failed), ""};
    if (!p.blockedBy.empty()) {
      p.outcome = ServiceOutcome::heldBack;
      p.error = agent::heldBackError(name, action, p.blockedBy).text();
    } else if (action == "none") {
      p.outcome = ServiceOutcome::skip;
    } else {
      p.commands = commandsFor(name, action);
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
  for (const ServicePlan& s : services) {
    if (s.outcome == ServiceOutcome::run) return true;
  }
  return false;
}

PollPlan Plan(const base::Context& ctx, const config::Config& cfg, const state::State& st,
              agent::CertReader& reader) {
  agent::PollAPICache memo = agent::newPollAPICache(reader);
  state::State mem = st;
  DiskView disk;
  agent::ServiceTable table;
  std::set<std::string> failed;
  PollPlan plan;

  for (const config::SSLConfig& e : cfg.SSL) {
    EntryPlan p;
    p.name = e.Name;
    p.id = e.ID;
    p.ref = agent::sslDependencyRef(e);
    p.stateKey = agent::sslStateKey(e);
    if (auto [recorded, found] = mem.Get(p.stateKey); found) p.recordedSerial = recorded;
    if (auto st2 = planEntry(ctx, e, mem, memo, disk, p); !st2) {
      p.outcome = EntryOutcome::fail;
      p.files.clear();
      p.error = base::wrap("ssl " + base::quote(p.ref), st2.error()).text();
      failed.insert(p.ref);
    } else if (p.outcome == EntryOutcome::update) {
      agent::collectServices(e, table);
      plan.saveState = true;
    }
    plan.entries.push_back(std::move(p));
  }
  plan.services = planServices(cfg, table, failed);
  return plan;
}

int PlanExitCode(const PollPlan& plan, bool detailed) {
  if (plan.failures()) return 1;
  if (detailed && plan.changes()) return 2;
  return 0;
}

}  // namespace quorvalin::overview
