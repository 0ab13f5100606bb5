// Reading the certificate service: the client as a reader, the per-poll memo
// and the state key of an entry.

#include <fmt/core.h>

#include <set>
#include <string_view>
#include <unordered_set>

#include "internal/agent/reader.h"

namespace quorvalin::agent {

// Moving the client's vector into a shared const one means a success holds a non-null pointer even
// for an empty list; an error is passed on as it came.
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

// Goes through the virtual single read, so a reader that overrides only that still gets a batch. A
// failed name fills its own slot and the rest are still read; a name listed twice is read twice.
std::vector<base::Result<SummaryList>> CertReader::GetActiveSummaries(const base::Context& ctx,
                                                                      const std::vector<std::string>& names) {
  std::vector<base::Result<SummaryList>> out;
  out.reserve(names.size());
  for (const std::string& name : names) out.push_back(GetActiveSummary(ctx, name));
  return out;
}

std::vector<base::Result<CertRecord>> CertReader::GetBySerials(const base::Context& ctx,
                                                               const std::vector<RecordKey>& keys) {
  std::vector<base::Result<CertRecord>> out;
  out.reserve(keys.size());
  for (const auto& [name, serial] : keys) out.push_back(GetBySerial(ctx, name, serial));
  return out;
}

// Replaces the base class loop with one call to the client for the whole list. Answers are
// converted by position, and the result is as long as what the client returned, not padded to
// `names`.
std::vector<base::Result<SummaryList>> ClientReader::GetActiveSummaries(const base::Context& ctx,
                                                                        const std::vector<std::string>& names) {
  auto lists = client_.GetActiveSummaries(ctx, names);
  std::vector<base::Result<SummaryList>> out;
  out.reserve(lists.size());
  for (auto& list : lists) {
    if (list) {
      out.emplace_back(std::make_shared<const std::vector<api::CertSummary>>(std::move(*list)));
    } else {
      out.emplace_back(base::fail(list.error()));
    }
  }
  return out;
}

std::vector<base::Result<CertRecord>> ClientReader::GetBySerials(const base::Context& ctx,
                                                                 const std::vector<RecordKey>& keys) {
  auto details = client_.GetBySerials(ctx, keys);
  std::vector<base::Result<CertRecord>> out;
  out.reserve(details.size());
  for (auto& detail : details) {
    if (detail) {
      out.emplace_back(std::make_shared<const api::CertDetail>(std::move(*detail)));
    } else {
      out.emplace_back(base::fail(detail.error()));
    }
  }
  return out;
}

// Fills the memo ahead of the single reads. With `names` {a, b, a} and b already stored, only {a}
// is asked for.
void PollAPICache::prefetchSummaries(const base::Context& ctx, const std::vector<std::string>& names) {
  std::vector<std::string> missing;
  // The views point into `names`, which does not change here. Views into `missing` would dangle
  // when it grows.
  std::unordered_set<std::string_view> asked;
  for (const std::string& name : names) {
    if (!summaries_.contains(name) && asked.insert(name).second) missing.push_back(name);
  }
  if (missing.empty()) return;
  auto answers = inner_.GetActiveSummaries(ctx, missing);
  // Bounded by both sizes: a name left without an answer stays out of the memo, and a later
  // GetActiveSummary asks for it singly.
  for (size_t i = 0; i < missing.size() && i < answers.size(); ++i) {
    SummaryCacheEntry entry;
    if (answers[i]) {
      entry.out = std::move(*answers[i]);
    } else {
      entry.err = answers[i].error();
    }
    summaries_.emplace(std::move(missing[i]), std::move(entry));
  }
}

void PollAPICache::prefetchRecords(const base::Context& ctx, const std::vector<RecordKey>& keys) {
  std::vector<RecordKey> missing;
  // An ordered set, because std::pair has operator< but no std::hash.
  std::set<RecordKey> asked;
  for (const RecordKey& key : keys) {
    if (!details_.contains(DetailCacheKey{key.first, key.second}) && asked.insert(key).second) missing.push_back(key);
  }
  if (missing.empty()) return;
  auto answers = inner_.GetBySerials(ctx, missing);
  for (size_t i = 0; i < missing.size() && i < answers.size(); ++i) {
    DetailCacheEntry entry;
    if (answers[i]) {
      entry.out = std::move(*answers[i]);
    } else {
      entry.err = answers[i].error();
    }
    // Each index is visited once, so the key's strings can be moved out of `missing`.
    details_.emplace(DetailCacheKey{std::move(missing[i].first), std::move(missing[i].second)}, std::move(entry));
  }
}

// A miss stores the inner reader's outcome, good or bad, and then hit and miss return from the
// stored entry alike. A name that was prefetched therefore causes no further read.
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
  // The error must be looked at first: when it is set, `out` is still a null pointer.
  if (it->second.err) return base::fail(*it->second.err);
  // Copies the pointer, not the list, so the memo keeps its own share for the next caller.
  return it->second.out;
}

base::Result<CertRecord> PollAPICache::GetBySerial(const base::Context& ctx, const std::string& name,
                                                   const std::string& serial) {
  // Built once for the lookup and moved into the table on a miss; it must not be used after that.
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

// Returns a copy, which stays valid when the entry is changed or gone, unlike the reference. Name
// "web" with an empty ID gives "web"; with ID "a" it gives "a".
std::string sslStateKey(const config::SSLConfig& entry) { return sslStateKeyRef(entry); }

}  // namespace quorvalin::agent
