// How entry sync reads the certificate service: the reader interface, the
// per-poll memo of answers, the state key of an entry and what a sync did.
// Used by the agent's sync, by quorvalinctl's plan and by the tests.
#pragma once

#include <compare>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/client.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/config/types.h"

namespace quorvalin::agent {

// Answers of the certificate service, shared rather than copied: a record can
// hold megabytes of PEM text, and the memo hands the same answer to every entry
// that asks for it.
using SummaryList = std::shared_ptr<const std::vector<api::CertSummary>>;
using CertRecord = std::shared_ptr<const api::CertDetail>;

// How entry sync reads the certificate service. The API client (through the
// agent's adapter) and the per-poll memo both provide it. A successful answer
// is never null.
class CertReader {
 public:
  using RecordKey = std::pair<std::string, std::string>;  // name, serial

  virtual ~CertReader() = default;
  [[nodiscard]] virtual base::Result<SummaryList> GetActiveSummary(const base::Context& ctx,
                                                                   const std::string& name) = 0;
  [[nodiscard]] virtual base::Result<CertRecord> GetBySerial(const base::Context& ctx, const std::string& name,
                                                             const std::string& serial) = 0;

  // How many reads the reader makes side by side. At 1 a poll reads one entry
  // after the other and fetches nothing ahead.
  [[nodiscard]] virtual size_t parallel() const { return 1; }
  // A poll starts: what the reader learnt of the service in the last one
  // (an origin that did not answer) is forgotten.
  virtual void beginPoll() {}
  // Several reads at once, one answer each in the order asked; by default
  // one after the other.
  [[nodiscard]] virtual std::vector<base::Result<SummaryList>> GetActiveSummaries(
      const base::Context& ctx, const std::vector<std::string>& names);
  [[nodiscard]] virtual std::vector<base::Result<CertRecord>> GetBySerials(const base::Context& ctx,
                                                                           const std::vector<RecordKey>& keys);
};

// The API client seen as a CertReader. `client` must outlive the reader.
class ClientReader final : public CertReader {
 public:
  explicit ClientReader(api::Client& client) : client_(client) {}
  [[nodiscard]] base::Result<SummaryList> GetActiveSummary(const base::Context& ctx, const std::string& name) override;
  [[nodiscard]] base::Result<CertRecord> GetBySerial(const base::Context& ctx, const std::string& name,
                                                     const std::string& serial) override;
  [[nodiscard]] size_t parallel() const override { return client_.parallel(); }
  void beginPoll() override { client_.BeginPoll(); }
  [[nodiscard]] std::vector<base::Result<SummaryList>> GetActiveSummaries(
      const base::Context& ctx, const std::vector<std::string>& names) override;
  [[nodiscard]] std::vector<base::Result<CertRecord>> GetBySerials(const base::Context& ctx,
                                                                   const std::vector<RecordKey>& keys) override;

 private:
  api::Client& client_;
};

// A memo of service answers for one poll: each distinct name is asked for its
// summary list once, and each distinct (name, serial) for its record once.
// Failures are remembered like answers. `inner` must outlive the memo.
class PollAPICache final : public CertReader {
 public:
  explicit PollAPICache(CertReader& inner) : inner_(inner) {}

  [[nodiscard]] base::Result<SummaryList> GetActiveSummary(const base::Context& ctx, const std::string& name) override;
  [[nodiscard]] base::Result<CertRecord> GetBySerial(const base::Context& ctx, const std::string& name,
                                                     const std::string& serial) override;
  [[nodiscard]] size_t parallel() const override { return inner_.parallel(); }
  void beginPoll() override { inner_.beginPoll(); }

  // Asks the inner reader at once, side by side, for the answers not yet in
  // the memo: the summary lists of `names`, the records of `keys`. Each is
  // then answered from the memo, as if it had been read there and then.
  void prefetchSummaries(const base::Context& ctx, const std::vector<std::string>& names);
  void prefetchRecords(const base::Context& ctx, const std::vector<RecordKey>& keys);

 private:
  struct SummaryCacheEntry {
    SummaryList out;
    std::optional<base::Error> err;
  };
  struct DetailCacheKey {
    std::string name;
    std::string serial;
    auto operator<=>(const DetailCacheKey&) const = default;
  };
  struct DetailCacheEntry {
    CertRecord out;
    std::optional<base::Error> err;
  };

  CertReader& inner_;
  std::map<std::string, SummaryCacheEntry> summaries_;
  std::map<DetailCacheKey, DetailCacheEntry> details_;
};

// A memo over `inner` with both tables empty.
PollAPICache newPollAPICache(CertReader& inner);

// The key of an entry's serial in the state: its trimmed id, or its trimmed
// name when the id is empty.
std::string sslStateKey(const config::SSLConfig& entry);
// The same key, read in place from the entry: for lookups made for every
// entry of a poll.
inline const std::string& sslStateKeyRef(const config::SSLConfig& entry) {
  return entry.ID.empty() ? entry.Name : entry.ID;
}

}  // namespace quorvalin::agent
