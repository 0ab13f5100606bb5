#include "internal/state/polls.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/state/record.h"
#include "internal/state/state.h"

namespace quorvalin::state {

namespace {

constexpr std::array<PollOutcome, 5> kOutcomes = {PollOutcome::unchanged, PollOutcome::updated,
                                                  PollOutcome::repaired, PollOutcome::failed, PollOutcome::owed};

PollOutcome outcomeFrom(const std::string& text) {
  for (PollOutcome o : kOutcomes) {
    if (text == pollOutcomeName(o)) return o;
  }
  throw nlohmann::json::other_error::create(501, "unknown outcome \"" + text + "\"", nullptr);
}

base::Result<std::optional<PollRecord>> decodePolls(std::string_view text) {
  PollRecord r;
  try {
    const nlohmann::json doc = nlohmann::json::parse(text);
    const nlohmann::json& poll = doc.at("poll");
    r.At = poll.at("at").get<int64_t>();
    r.Mode = poll.at("mode").get<std::string>();
    r.Interval = poll.at("interval").get<int64_t>();
    r.Unchanged = poll.at("unchanged").get<int64_t>();
    r.Updated = poll.at("updated").get<int64_t>();
    r.Repaired = poll.at("repaired").get<int64_t>();
    r.Failed = poll.at("failed").get<int64_t>();
    r.Owed = poll.at("owed").get<int64_t>();
    const nlohmann::json& all = doc.at("entries");
    if (!all.is_object()) return base::fail(base::Error("\"entries\" is not an object"));
    for (const auto& [key, v] : all.items()) {
      EntryPoll e;
      e.Outcome = outcomeFrom(v.at("outcome").get<std::string>());
      e.LastSuccess = v.at("last_success").get<int64_t>();
      e.FailedAt = v.at("failed_at").get<int64_t>();
      e.FailingSince = v.at("failing_since").get<int64_t>();
      e.Error = v.at("error").get<std::string>();
      r.ByKey.emplace(key, std::move(e));
    }
  } catch (const nlohmann::json::exception& e) {
    return base::fail(base::Error(e.what()));
  }
  return std::optional<PollRecord>(std::move(r));
}

}  // namespace

const char* pollOutcomeName(PollOutcome o) {
  switch (o) {
    case PollOutcome::unchanged:
      return "unchanged";
    case PollOutcome::updated:
      return "updated";
    case PollOutcome::repaired:
      return "repaired";
    case PollOutcome::failed:
      return "failed";
    case PollOutcome::owed:
      return "owed";
  }
  return "failed";
}

bool sameOutcomes(const PollRecord& a, const PollRecord& b) {
  if (a.Mode != b.Mode || a.Interval != b.Interval || a.Unchanged != b.Unchanged || a.Updated != b.Updated ||
      a.Repaired != b.Repaired || a.Failed != b.Failed || a.Owed != b.Owed || a.ByKey.size() != b.ByKey.size()) {
    return false;
  }
  for (auto ia = a.ByKey.begin(), ib = b.ByKey.begin(); ia != a.ByKey.end(); ++ia, ++ib) {
    if (ia->first != ib->first || ia->second.Outcome != ib->second.Outcome || ia->second.Error != ib->second.Error) {
      return false;
    }
  }
  return true;
}

std::string PollsPath(const std::string& statePath) { return statePath + ".polls"; }

base::Result<std::optional<PollRecord>> LoadPolls(const std::string& path) {
  return loadRecord<std::optional<PollRecord>>(path, "poll record", decodePolls);
}

std::string encodePolls(const PollRecord& r) {
  nlohmann::ordered_json all = nlohmann::ordered_json::object();
  for (const auto& [key, e] : r.ByKey) {
    all[key] = {{"outcome", pollOutcomeName(e.Outcome)},
                {"last_success", e.LastSuccess},
                {"failed_at", e.FailedAt},
                {"failing_since", e.FailingSince},
                {"error", e.Error}};
  }
  const nlohmann::ordered_json poll = {{"at", r.At},           {"mode", r.Mode},         {"interval", r.Interval},
                                       {"unchanged", r.Unchanged}, {"updated", r.Updated}, {"repaired", r.Repaired},
                                       {"failed", r.Failed},   {"owed", r.Owed}};
  // Error texts carry configured names and what peers sent; replace what is
  // not UTF-8 rather than fail the record.
  return nlohmann::ordered_json{{"poll", poll}, {"entries", all}}.dump(2, ' ', false,
                                                                        nlohmann::json::error_handler_t::replace) +
         "\n";
}

base::Status SavePolls(const std::string& path, const PollRecord& r) {
  return saveStateLike(path, encodePolls(r), 0600);
}

}  // namespace quorvalin::state
