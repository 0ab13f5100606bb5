// Entry sync: bring one configured entry up to the serial the service marks
// active, reading the service through the poll's memo.

#include <fmt/core.h>

#include "internal/agent/agent.h"
#include "internal/agent/reader.h"
#include "internal/agent/files.h"
#include "internal/base/text.h"

namespace quorvalin::agent {

base::Result<SummaryList> ClientReader::GetActiveSummary(const base::Context& ctx, const std::string& name) {
  auto list = client_.GetActiveSummary(ctx, name);
  if (!list) return base::fail(list.error());
  // Moved into a shared, read-only object, so the memo can hand the same list to several callers.
  return std::make_shared<const std::vector<api::CertSummary>>(std::move(*list));
}

base::Result<CertRecord> ClientReader::GetBySerial(const base::Context& ctx, const std::string& name,
                                                   const std::string& serial) {
  auto detail = client_.GetBySerial(ctx, name, serial);
  if (!detail) return base::fail(detail.error());
  return std::make_shared<const api::CertDetail>(std::move(*detail));
}

// Asks the inner reader only for a name not seen before. The entry keeps either the answer or the
// error, so a failed name is not asked again through this memo.
base::Result<SummaryList> PollAPICache::GetActiveSummary(const base::Context& ctx, const std::string& name) {
  auto it = summaries_.find(name);
  if (it == summaries_.end()) {
    SummaryCacheEntry entry;
    if (auto res = inner_.GetActiveSummary(ctx, name)) {
      entry.out = std::move(*res);
    } else {
      entry.err = res.error();
    }
    it = summaries_.emplace(name, std::move(entry)).first;
  }
  if (it->second.err) return base::fail(*it->second.err);
  return it->second.out;
}

base::Result<CertRecord> PollAPICache::GetBySerial(const base::Context& ctx, const std::string& name,
                                                   const std::string& serial) {
  // Name and serial form the key together, so equal serials under two names stay apart.
  DetailCacheKey key{name, serial};
  auto it = details_.find(key);
  if (it == details_.end()) {
    DetailCacheEntry entry;
    if (auto res = inner_.GetBySerial(ctx, name, serial)) {
      entry.out = std::move(*res);
    } else {
      entry.err = res.error();
    }
    // The key is moved only here, after the lookup has used it.
    it = details_.emplace(std::move(key), std::move(entry)).first;
  }
  if (it->second.err) return base::fail(*it->second.err);
  return it->second.out;
}

PollAPICache newPollAPICache(CertReader& inner) { return PollAPICache(inner); }

std::string sslStateKey(const config::SSLConfig& entry) {
  // An ID of white space alone counts as none, and the name takes its place.
  std::string id = base::trimSpace(entry.ID);
  if (!id.empty()) return id;
  return base::trimSpace(entry.Name);
}

// Goes from summary list to active serial, full record, files and then state. Each step returns
// its error at once, so a failure leaves the recorded serial as it was.
base::Result<SyncResult> Agent::syncOneCoreWithReader(const base::Context& ctx, const config::SSLConfig& entry,
                                                      CertReader& reader) {
  const std::string key = sslStateKey(entry);

  auto summaries = reader.GetActiveSummary(ctx, entry.Name);
  if (!summaries) return base::fail(summaries.error());

  auto active = activeSerial(**summaries, entry.Name);
  if (!active) return base::fail(active.error());
  const std::string& serial = *active;

  // Compares the serials byte for byte; a match ends the sync before the record is fetched or a
  // file looked at.
  if (auto [recorded, found] = st_->Get(key); found && recorded == serial) {
    // Every unchanged entry passes here on every poll; the record is built
    // only when debug records are kept.
    if (log_->Enabled(base::kLevelDebug)) {
      log_->Debug("no change (serial matches state)", {{"name", entry.Name}, {"id", entry.ID}, {"serial", serial}});
    }
    return SyncResult{};
  }

  auto detail = activeRecord(ctx, reader, entry.Name, serial);
  if (!detail) return base::fail(detail.error());

  auto changed = writeFiles(entry, **detail);
  if (!changed) return base::fail(changed.error());

  // Set only after writeFiles succeeded. Recorded earlier, a failed write would look finished, and
  // the next sync would stop at the comparison above.
  st_->Set(key, serial);
  log_->Info(*changed ? "updated certificate files" : "serial updated but files already match",
             {{"name", entry.Name}, {"id", entry.ID}, {"serial", serial}});
  // The state counts as updated even when the files already held the right bytes.
  return SyncResult{true, *changed};
}

}  // namespace quorvalin::agent
