// The decision of an entry and of the service phase.

#include "internal/agent/decide.h"

#include "internal/agent/ownership.h"
#include "internal/agent/verify.h"
#include "internal/base/text.h"

namespace quorvalin::agent {

namespace {

base::Status decideInto(const base::Context& ctx, const config::SSLConfig& entry, CertReader& reader,
                        EntryDecision& d) {
  auto summaries = reader.GetActiveSummary(ctx, entry.Name);
  if (!summaries) return base::fail(summaries.error());
  auto active = activeSerial(**summaries, entry.Name);
  if (!active) return base::fail(active.error());
  d.active = std::move(*active);
  if (d.recorded && *d.recorded == d.active) return {};

  auto record = activeRecord(ctx, reader, entry.Name, d.active);
  if (!record) return base::fail(record.error());
  d.record = std::move(*record);
  if (auto ok = verifyRecord(entry, d.active, *d.record); !ok) return ok;
  // The ownership is resolved before any byte is built: an unknown owner fails
  // the entry whatever the record holds.
  auto own = resolveOwnership(entry.Access.Owner, entry.Access.Group);
  if (!own) return base::fail(own.error());
  d.owner = *own;
  auto files = buildFiles(entry, *d.record);
  if (!files) return base::fail(files.error());
  d.files = std::move(*files);
  d.outcome = EntryOutcome::update;
  return {};
}

}  // namespace

EntryDecision decideEntry(const base::Context& ctx, const config::SSLConfig& entry, const state::State& st,
                          CertReader& reader) {
  EntryDecision d;
  d.ref = sslDependencyRef(entry);
  d.stateKey = sslStateKey(entry);
  if (auto [recorded, found] = st.Get(d.stateKey); found) d.recorded = std::move(recorded);
  if (auto ok = decideInto(ctx, entry, reader, d); !ok) {
    d.outcome = EntryOutcome::fail;
    d.files.clear();
    d.cause = ok.error();
  }
  return d;
}

base::Error entryError(const EntryDecision& d) {
  return base::wrap("ssl " + base::quote(d.ref), d.cause.value_or(base::Error("unknown failure")));
}

std::vector<ServiceDecision> decideServices(const ServiceTable& table, const DependencyIndex& deps,
                                            const std::set<std::string>& failed) {
  std::vector<ServiceDecision> out;
  out.reserve(table.size());
  // ServiceTable is ordered by bytes, the order the daemon acts in.
  for (const auto& [name, action] : table) {
    ServiceDecision s{name, action, ServiceOutcome::run, blockedDependencies(name, deps, failed)};
    // Held back comes first: a service whose action is "none" is held back too.
    if (!s.blockedBy.empty()) {
      s.outcome = ServiceOutcome::heldBack;
    } else if (action == config::ServiceAction::none) {
      s.outcome = ServiceOutcome::skip;
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace quorvalin::agent
