// Entry sync: bring one configured entry up to the serial the service marks
// active, reading the service through the poll's memo.

#include <fmt/core.h>

#include "internal/agent/agent.h"
#include "internal/agent/files.h"
#include "internal/base/text.h"

namespace quorvalin::agent {

base::Result<summaryList> pollAPICache::GetActiveSummary(const base::Context& ctx, const std::string& name) {
  auto it = summaries_.find(name);
  if (it == summaries_.end()) {
    summaryCacheEntry entry;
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

base::Result<certRecord> pollAPICache::GetBySerial(const base::Context& ctx, const std::string& name,
                                                   const std::string& serial) {
  detailCacheKey key{name, serial};
  auto it = details_.find(key);
  if (it == details_.end()) {
    detailCacheEntry entry;
    if (auto res = inner_.GetBySerial(ctx, name, serial)) {
      entry.out = std::move(*res);
    } else {
      entry.err = res.error();
    }
    it = details_.emplace(std::move(key), std::move(entry)).first;
  }
  if (it->second.err) return base::fail(*it->second.err);
  return it->second.out;
}

pollAPICache newPollAPICache(certReader& inner) { return pollAPICache(inner); }

std::string sslStateKey(const config::SSLConfig& entry) {
  std::string id = base::trimSpace(entry.ID);
  if (!id.empty()) return id;
  return base::trimSpace(entry.Name);
}

base::Result<syncResult> Agent::syncOneCoreWithReader(const base::Context& ctx, config::SSLConfig entry,
                                                      certReader& reader) {
  const std::string key = sslStateKey(entry);

  auto summaries = reader.GetActiveSummary(ctx, entry.Name);
  if (!summaries) return base::fail(summaries.error());

  auto active = activeSerial(**summaries, entry.Name);
  if (!active) return base::fail(active.error());
  const std::string& serial = *active;

  if (auto [recorded, found] = st_->Get(key); found && recorded == serial) {
    log_->Debug("no change (serial matches state)", {{"name", entry.Name}, {"id", entry.ID}, {"serial", serial}});
    return syncResult{};
  }

  auto detail = activeRecord(ctx, reader, entry.Name, serial);
  if (!detail) return base::fail(detail.error());

  auto changed = writeFiles(entry, **detail);
  if (!changed) return base::fail(changed.error());

  st_->Set(key, serial);
  log_->Info(*changed ? "updated certificate files" : "serial updated but files already match",
             {{"name", entry.Name}, {"id", entry.ID}, {"serial", serial}});
  return syncResult{true, *changed};
}

}  // namespace quorvalin::agent
