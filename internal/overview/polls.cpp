// The daemon's record of its polls, judged for `quorvalinctl status`: a host
// whose polls fail keeps files that look right until they expire, so the
// record's failures and its age are problems of their own.

#include <fmt/core.h>

#include <utility>

#include "internal/overview/render.h"
#include "internal/overview/status.h"

namespace quorvalin::overview {

namespace {

void addProblem(Level& have, std::vector<Problem>& problems, Level l, std::string message) {
  have = Worse(have, l);
  problems.push_back(Problem{l, std::move(message)});
}

std::string secondsText(int64_t s) { return config::Duration{s * 1'000'000'000}.String(); }

// Since when the entry has gone without a successful poll: its last success,
// or, when it never had one, the first of its failed polls.
int64_t withoutSuccessSince(const state::EntryPoll& p) { return p.LastSuccess != 0 ? p.LastSuccess : p.FailingSince; }

void judgeEntryPoll(EntryStatus& e, const state::PollRecord& record, int64_t staleAfter, int64_t now) {
  auto it = record.ByKey.find(e.stateKey);
  if (it == record.ByKey.end()) {
    addProblem(e.level, e.problems, Level::unknown, "the daemon's record of polls has no poll of this entry yet");
    return;
  }
  const state::EntryPoll& p = it->second;
  e.lastPoll = p;
  if (!state::pollSucceeded(p.Outcome)) {
    addProblem(e.level, e.problems, Level::warning,
               std::string(p.Outcome == state::PollOutcome::owed ? "last poll owes a service action: "
                                                                  : "last poll failed: ") +
                   p.Error);
  }
  const int64_t since = withoutSuccessSince(p);
  if (since != 0 && now - since > staleAfter) {
    addProblem(e.level, e.problems, Level::critical,
               fmt::format("no successful poll for longer than the threshold: {} {} ({} ago, threshold {})",
                           p.LastSuccess != 0 ? "last success" : "failing since", RFC3339(since),
                           secondsText(now - since), secondsText(staleAfter)));
  }
}

}  // namespace

int64_t DefaultStaleAfter(const state::PollRecord& record) {
  const int64_t period = record.Mode == "once" ? kOnceTimerSeconds : record.Interval;
  return 3 * (period > 0 ? period : kOnceTimerSeconds);
}

void JudgePolls(StatusReport& report, std::optional<int64_t> staleAfter) {
  report.poll.path = state::PollsPath(report.statePath);
  auto loaded = state::LoadPolls(report.poll.path);
  if (!loaded || !*loaded) {
    // The files are still judged: only the daemon's own health is unknown.
    addProblem(report.level, report.problems, Level::unknown,
               loaded ? "no record of the daemon's polls at " + report.poll.path +
                            " (it has not polled yet, or a release without the record ran it)"
                      : loaded.error().text());
    return;
  }
  report.poll.record = std::move(**loaded);
  const state::PollRecord& record = *report.poll.record;
  report.poll.staleAfter = staleAfter.value_or(DefaultStaleAfter(record));
  if (report.now - record.At > report.poll.staleAfter) {
    addProblem(report.level, report.problems, Level::critical,
               fmt::format("no poll for longer than the threshold: last poll {} ({} ago, threshold {})",
                           RFC3339(record.At), secondsText(report.now - record.At),
                           secondsText(report.poll.staleAfter)));
  }
  for (EntryStatus& e : report.entries) {
    judgeEntryPoll(e, record, report.poll.staleAfter, report.now);
    report.level = Worse(report.level, e.level);
  }
}

}  // namespace quorvalin::overview
