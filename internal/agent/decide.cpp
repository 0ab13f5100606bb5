// The decision of an entry and of the service phase.

#include "internal/agent/decide.h"

#include "internal/agent/format.h"
#include "internal/agent/ownership.h"
#include "internal/agent/verify.h"
#include "internal/base/text.h"

namespace quorvalin::agent {

namespace {

// The record of the active serial, the owner and the files built from it.
base::Status buildFrom(const base::Context& ctx, const config::SSLConfig& entry, CertReader& reader,
                       EntryDecision& d) {
  auto record = activeRecord(ctx, reader, entry.Name, d.active);
  if (!record) return base::fail(record.error());
  d.record = std::move(*record);
  if (auto ok = verifyRecord(entry, d.active, *d.record); !ok) return ok;
  // The ownership is resolved before any byte is built: an unknown owner fails
  // the entry whatever the record holds.
  auto own = resolveOwnership(entry.Access.Owner, entry.Access.Group);
  if (!own) return base::fail(own.error());
  d.owner = *own;
  auto files = buildFiles(entry, *d.record, &d.owner);
  if (!files) return base::fail(files.error());
  d.files = std::move(*files);
  return {};
}

// The entry's serial is current: look at its files.
base::Status decideDrift(const base::Context& ctx, const config::SSLConfig& entry, CertReader& reader,
                         DriftChecker& drift, EntryDecision& d) {
  d.checks = drift.check(entry);
  // Without the owner's ids the files' ownership cannot be checked: the
  // entry fails visibly on every poll, as one with a drifted file would,
  // rather than pass as unchanged.
  if (auto own = drift.ownerLookup(entry); !own) return own;
  bool rewrite = false;
  bool any = false;
  bool confirm = false;
  for (const FileCheck& c : d.checks) {
    rewrite = rewrite || c.rewrite();
    any = any || c.drift != 0;
    confirm = confirm || c.unconfirmed;
  }
  if (!any && !confirm) return {};
  if (rewrite || confirm) {
    if (auto st = buildFrom(ctx, entry, reader, d); !st) return st;
    // The built files are the entry's layout in order, as the checks are: a
    // layout with an empty path builds nothing. Each check takes its bytes.
    for (size_t i = 0; i < d.checks.size() && i < d.files.size(); ++i) d.checks[i].file = std::move(d.files[i]);
    d.files.clear();
    // Bytes that differ from the record but equal what would be written are no
    // drift: a run killed before it saved the record leaves files like that.
    // Bytes no record vouches for are drift unless they equal what would be
    // written: a lost record must not bake in a wrong file.
    for (FileCheck& c : d.checks) {
      if (!c.seen || ((c.drift & kDriftContent) == 0 && !c.unconfirmed)) continue;
      if (fileFormat(c.file.role).holds(entry, *d.record, c.file, c.seen->Digest)) {
        c.drift &= ~kDriftContent;
        c.unconfirmed = false;
      } else {
        c.drift |= kDriftContent;
      }
    }
    // A keystore in place stays: building it again gives other bytes, and
    // writing those would restart its services for nothing.
    for (FileCheck& c : d.checks) {
      if (c.rewrite() || fileFormat(c.file.role).comparesBytes()) continue;
      c.file.data.clear();
      c.file.built = false;
    }
    any = false;
    for (const FileCheck& c : d.checks) any = any || c.drift != 0;
    if (!any) {
      for (FileCheck& c : d.checks) {
        c.file.data.clear();
        c.file.built = false;
      }
      d.record.reset();
      return {};
    }
  }
  d.outcome = EntryOutcome::repair;
  return {};
}

base::Status decideInto(const base::Context& ctx, const config::SSLConfig& entry, CertReader& reader,
                        DriftChecker* drift, EntryDecision& d) {
  auto summaries = reader.GetActiveSummary(ctx, entry.Name);
  if (!summaries) return base::fail(summaries.error());
  auto active = activeSerial(**summaries, entry.Name);
  if (!active) return base::fail(active.error());
  d.active = std::move(*active);
  if (d.recorded && *d.recorded == d.active) {
    if (drift == nullptr) return {};
    return decideDrift(ctx, entry, reader, *drift, d);
  }
  if (auto st = buildFrom(ctx, entry, reader, d); !st) return st;
  d.outcome = EntryOutcome::update;
  return {};
}

}  // namespace

EntryDecision decideEntry(const base::Context& ctx, const config::SSLConfig& entry, const state::State& st,
                          CertReader& reader, DriftChecker* drift) {
  EntryDecision d;
  d.ref = sslDependencyRef(entry);
  d.stateKey = sslStateKey(entry);
  if (auto [recorded, found] = st.Get(d.stateKey); found) d.recorded = std::move(recorded);
  if (auto ok = decideInto(ctx, entry, reader, drift, d); !ok) {
    d.outcome = EntryOutcome::fail;
    d.files.clear();
    d.cause = ok.error();
  }
  return d;
}

std::vector<const OutputFile*> filesToWrite(const EntryDecision& d) {
  std::vector<const OutputFile*> out;
  for (const OutputFile& f : d.files) out.push_back(&f);
  for (const FileCheck& c : d.checks) {
    if (c.file.built) out.push_back(&c.file);
  }
  return out;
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
