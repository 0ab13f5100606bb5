// Reading the certificate service: the client as a reader, the per-poll memo
// and the state key of an entry.

#include <fmt/core.h>

#include "internal/agent/reader.h"

namespace quorvalin::agent {

base::Result<SummaryList> ClientReader::GetActiveSummary(const base::Context& ctx, const std::string& name) {
  auto list = client_.GetActiveSummary(ctx, name);
  if (!list) return base::fail(list.error());
  return std::make_shared<const std::vector<api::CertSummary>>(std::move(*list));
}

base::Result<CertRecord> ClientReader::GetBySerial(const base::Context& ctx, const std::string& name,
                                                   const std::string& serial) {
  auto detail = client_.GetBySerial(ctx, name, serial);
  if (!detail) return base::fail(detail.error());
  return std::make_shared<const api::CertDetail>(std::move(*detail));
}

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
  DetailCacheKey key{name, serial};
  auto it = details_.find(key);
  if (it == details_.end()) {
    DetailCacheEntry entry;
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

PollAPICache newPollAPICache(CertReader& inner) { return PollAPICache(inner); }

std::string sslStateKey(const config::SSLConfig& entry) { return entry.ID.empty() ? entry.Name : entry.ID; }

}  // namespace quorvalin::agent
