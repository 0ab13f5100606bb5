// The reports as tables.

#include <grp.h>
#include <pwd.h>

#include <fmt/format.h>

#include <ctime>
#include <functional>
#include <optional>

#include "internal/overview/render.h"
#include "internal/overview/table.h"

namespace quorvalin::overview {

namespace {

// Unknown shares red with critical, so colour alone does not tell the two apart; the level's name
// in the cell does. The return after the switch covers a value outside the listed enumerators.
Colour levelColour(Level l) {
  switch (l) {
    case Level::ok:
      return Colour::green;
    case Level::warning:
      return Colour::yellow;
    case Level::critical:
    case Level::unknown:
      return Colour::red;
  }
  return Colour::red;
}

// Adds an "s" unless n is exactly 1, so 0 gives "0 errors". It suits only words with a regular
// plural, which is why StatusSummary spells out "entry" and "entries" itself.
std::string plural(size_t n, const char* word) { return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s"); }

// Walks the entries twice: once for the table rows, then again for the error texts of failing
// entries, which follow the finished table in the same entry order.
std::string planEntries(const PollPlan& plan, bool colour) {
  Table t({"ENTRY", "RESULT", "SERIAL", "EXPIRES"});
  for (const EntryPlan& e : plan.entries) {
    const char* result = EntryOutcomeName(e.outcome);
    std::string serial = e.activeSerial;
    // Only an update shows two serials: recorded 01 and active 02 give "01 -> 02", and with
    // nothing recorded "(none) -> 02". Other outcomes show the active serial alone.
    if (e.outcome == EntryOutcome::update) serial = e.recordedSerial.value_or("(none)") + " -> " + e.activeSerial;
    Colour c = e.outcome == EntryOutcome::fail ? Colour::red
               : e.outcome == EntryOutcome::update || e.outcome == EntryOutcome::repair ? Colour::yellow
                                                   : Colour::none;
    // The expiry is filled in for an update only; the other outcomes leave the cell blank even
    // when the entry carries a date.
    t.add({e.ref, Cell(result, c), serial, e.outcome == EntryOutcome::update ? e.expires.value_or("") : ""});
  }
  std::string out = t.render(colour);
  for (const EntryPlan& e : plan.entries) {
    if (e.outcome == EntryOutcome::fail) out += paint("  would fail: " + e.error, Colour::red, colour) + "\n";
  }
  return out;
}

// Flattens the files of all entries into one table. The CHANGE cell grows in steps: the change's
// name, then " (write)", then the drift in square brackets.
std::string planFiles(const PollPlan& plan, bool colour) {
  Table t({"FILE", "ENTRY", "ROLE", "MODE", "CHANGE"});
  for (const EntryPlan& e : plan.entries) {
    for (const FilePlan& f : e.files) {
      std::string change = FileChangeName(f.change);
      if (f.write()) change += " (write)";
      if (!f.drift.empty()) change += " [" + f.drift + "]";
      // Drift alone is enough to count as acting, so a file that is not written can still be
      // yellow. Dim is left for rows with neither a write nor drift.
      const bool acts = f.write() || !f.drift.empty();
      t.add({f.path, e.ref, agent::fileRoleName(f.role), ModeText(f.mode), Cell(change, acts ? Colour::yellow : Colour::dim)});
    }
  }
  // The sentence replaces the table only when no entry lists a file. Listed files that need
  // nothing still get their dim row.
  return t.empty() ? "No file would be written.\n" : t.render(colour);
}

std::string planServices(const PollPlan& plan, bool colour) {
  if (plan.services.empty()) return "No service action.\n";
  Table t({"SERVICE", "ACTION", "RESULT", "COMMANDS"});
  for (const ServicePlan& s : plan.services) {
    std::string commands;
    // The commands are alternatives tried in order, not a sequence: a and b are shown as "a, then
    // if it fails: b".
    for (size_t i = 0; i < s.commands.size(); ++i) commands += (i == 0 ? "" : ", then if it fails: ") + s.commands[i];
    // A held-back service replaces its command list with the names in blockedBy, so the cell says
    // why nothing runs instead of what would have run.
    if (s.outcome == ServiceOutcome::heldBack) commands = fmt::format("held back: {} failed", fmt::join(s.blockedBy, ", "));
    Colour c = s.outcome == ServiceOutcome::heldBack ? Colour::red : Colour::none;
    t.add({s.name, s.action, Cell(ServiceOutcomeName(s.outcome), c), commands});
  }
  return t.render(colour);
}

std::string planHooks(const PollPlan& plan, bool colour) {
  Table t({"HOOK", "ENTRY", "EVENT", "COMMAND"});
  for (const HookPlan& h : plan.hooks) {
    // front() needs a command of at least one word. The first word names the hook, and the last
    // column shows the whole command joined by spaces. An owed hook is red, one due from this plan
    // yellow.
    t.add({h.command.front(), h.ref, Cell(h.event + (h.owed ? " (owed)" : ""), h.owed ? Colour::red : Colour::yellow),
           fmt::format("{}", fmt::join(h.command, " "))});
  }
  return t.render(colour);
}

// "name (id)", or the id alone when the user database has no name for it.
std::string idText(std::optional<int64_t> id, const std::function<std::optional<std::string>(int64_t)>& name) {
  // A missing id gives a blank cell. The lookup comes in as an argument, so users and groups share
  // this code.
  if (!id) return "";
  if (auto n = name(*id)) return *n + " (" + std::to_string(*id) + ")";
  return std::to_string(*id);
}

// What an entry's address serves beside its files, one row per probed entry;
// nothing at all when no entry was probed.
std::string servedTable(const StatusReport& report, bool colour) {
  Table t({"ENTRY", "ADDRESS", "STATUS", "SERVED SERIAL", "DEPLOYED"});
  for (const EntryStatus& e : report.entries) {
    if (!e.served) continue;
    // An error or a comparison that came out false is critical. matches is optional, and an empty
    // optional does not equal false, so "not compared" falls through to unknown instead of
    // critical.
    const ServedStatus& s = *e.served;
    // A served leaf that cannot be compared (the deployed file is unreadable)
    // is judged by the file's own problem, not here.
    const Level l = !s.error.empty() || s.matches == false ? Level::critical
                    : s.matches                              ? Level::ok
                                                             : Level::unknown;
    // The error is tested first, so "unreachable" wins over any comparison result. The dereference
    // is reached only after the empty case has returned a blank verdict.
    const char* verdict = !s.error.empty() ? "unreachable" : !s.matches ? "" : *s.matches ? "match" : "differs";
    t.add({e.ref, s.address, Cell(LevelName(l), levelColour(l)), s.serial.value_or(""), verdict});
  }
  // The leading newline belongs to this part, so StatusText can append the result unconditionally
  // without leaving a gap when it is empty.
  return t.empty() ? "" : "\n" + t.render(colour);
}

// How the daemon's last poll of each entry ended, from its record; nothing
// without a record.
std::string pollsTable(const StatusReport& report, bool colour) {
  if (!report.poll.record) return "";
  Table t({"ENTRY", "LAST POLL", "LAST SUCCESS", "LAST FAILURE"});
  for (const EntryStatus& e : report.entries) {
    if (!e.lastPoll) continue;
    const state::EntryPoll& p = *e.lastPoll;
    const bool ok = state::pollSucceeded(p.Outcome);
    // A time of 0 means it has not happened. That reads "never" under LAST SUCCESS but stays blank
    // under LAST FAILURE, where nothing to report is the good case.
    t.add({e.ref, Cell(state::pollOutcomeName(p.Outcome), ok ? Colour::none : Colour::red),
           p.LastSuccess != 0 ? RFC3339(p.LastSuccess) : "never", p.FailedAt != 0 ? RFC3339(p.FailedAt) : ""});
  }
  const state::PollRecord& r = *report.poll.record;
  // The heading is printed whenever a record exists, even if no entry has a poll to list; only the
  // table is left out then.
  return fmt::format("\nLast poll {} ({} mode), threshold {}s:\n", RFC3339(r.At), r.Mode, report.poll.staleAfter) +
         (t.empty() ? std::string() : t.render(colour));
}

// Blank means there was nothing to compare: either no certificate or an empty matchesState. Both
// must be ruled out before the second dereference.
std::string stateText(const FileStatus& f) {
  if (!f.cert || !f.cert->matchesState) return "";
  return *f.cert->matchesState ? "match" : "differs";
}

}  // namespace

// A replaceable variable and not a plain function: StatusText passes whatever it holds at that
// moment to idText.
std::function<std::optional<std::string>(int64_t)> userName = [](int64_t uid) -> std::optional<std::string> {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // getpwuid_r returns 0 for an absent user too and reports that through a null found, so both
  // must be tested. pw_name points into buf, hence the copy into a string before buf goes away.
  if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return std::nullopt;
  return std::string(found->pw_name);
};
std::function<std::optional<std::string>(int64_t)> groupName = [](int64_t gid) -> std::optional<std::string> {
  struct group gr {};
  struct group* found = nullptr;
  char buf[4096];
  if (::getgrgid_r(static_cast<gid_t>(gid), &gr, buf, sizeof buf, &found) != 0 || found == nullptr) return std::nullopt;
  return std::string(found->gr_name);
};

// Octal, padded with zeros to four digits: 384 becomes "0600".
std::string ModeText(uint32_t mode) { return fmt::format("{:04o}", mode); }

// Takes seconds since the epoch and prints UTC. 0 would print as 1970-01-01T00:00:00Z, so callers
// for whom 0 means "never" must test for it first, as pollsTable does.
std::string RFC3339(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[40];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string CheckText(const std::vector<Finding>& findings, bool colour) {
  if (findings.empty()) return "No problems found.\n";
  Table t({"SEVERITY", "LINE", "ENTRY", "KEY", "MESSAGE"});
  size_t errors = 0;
  for (const Finding& f : findings) {
    const bool error = f.severity == Severity::error;
    errors += error ? 1 : 0;
    t.add({Cell(SeverityName(f.severity), error ? Colour::red : Colour::yellow),
           f.line > 0 ? std::to_string(f.line) : "-", f.ref.empty() ? "-" : f.ref, f.key.empty() ? "-" : f.key,
           f.message});
  }
  // Whatever is not an error is counted as a warning: 3 findings with 1 error end in "1 error, 2
  // warnings".
  return t.render(colour) + "\n" + plural(errors, "error") + ", " + plural(findings.size() - errors, "warning") + "\n";
}

std::string PlanText(const PollPlan& plan, bool colour) {
  std::string out = planEntries(plan, colour) + "\n" + planFiles(plan, colour) + "\n" + planServices(plan, colour);
  // Without hooks to run the report stays as it was before hooks existed.
  if (!plan.hooks.empty()) out += "\n" + planHooks(plan, colour);
  out += plan.saveState ? "\nThe state file would be saved.\n" : "\nThe state file would not be touched.\n";
  return out;
}

std::string StatusSummary(const StatusReport& report) {
  // Indexed by the numeric value of Level, so the enumerators must stay within 0 to 3; a fifth
  // level needs a larger array and a place in order below.
  size_t counts[4] = {0, 0, 0, 0};
  for (const EntryStatus& e : report.entries) ++counts[static_cast<int>(e.level)];
  const size_t n = report.entries.size();
  std::string out = fmt::format("QUORVALIN {} - {} {}:", LevelName(report.level), n, n == 1 ? "entry" : "entries");
  // Worst first, and this is also the list of levels that get printed: one missing here would drop
  // out of the line while still counting in the total.
  const Level order[] = {Level::critical, Level::unknown, Level::warning, Level::ok};
  bool first = true;
  for (Level l : order) {
    if (counts[static_cast<int>(l)] == 0) continue;
    // Each part brings its own separator: counts of 1 and 2 at two levels read ": 1 X, 2 Y". A
    // report without entries ends at the colon.
    out += fmt::format("{} {} {}", first ? "" : ",", counts[static_cast<int>(l)], LevelName(l));
    first = false;
  }
  // The daemon's own problems (its polls) name no entry: the line says them.
  for (const Problem& p : report.problems) out += "; " + p.message;
  return out;
}

// One walk over the entries fills both tables, so problems come out in entry order: those of an
// entry's files, then its own, and the report's last. The problems table is appended only if it
// has rows.
std::string StatusText(const StatusReport& report, bool colour) {
  Table t({"ENTRY", "FILE", "ROLE", "STATUS", "SERIAL", "STATE", "NOT AFTER", "DAYS", "CHAIN", "MODE", "OWNER",
           "GROUP"});
  Table problems({"ENTRY", "FILE", "STATUS", "PROBLEM"});
  for (const EntryStatus& e : report.entries) {
    const std::string& name = e.ref;
    for (const FileStatus& f : e.files) {
      // Null when the file has no certificate; each certificate column below then stays blank,
      // while path, role and level are still shown.
      const CertStatus* c = f.cert ? &*f.cert : nullptr;
      t.add({name, f.path, agent::fileRoleName(f.role), Cell(LevelName(f.level), levelColour(f.level)), c ? c->facts.serial : "",
             stateText(f), c ? RFC3339(c->facts.notAfter) : "", c ? std::to_string(c->daysLeft) : "",
             c ? x509::ChainOrderName(c->order) : "", f.exists ? ModeText(f.mode.value_or(0)) : "",
             f.exists ? idText(f.uid, userName) : "", f.exists ? idText(f.gid, groupName) : ""});
      for (const Problem& p : f.problems) problems.add({name, f.path, Cell(LevelName(p.level), levelColour(p.level)), p.message});
    }
    for (const Problem& p : e.problems) problems.add({name, "-", Cell(LevelName(p.level), levelColour(p.level)), p.message});
  }
  for (const Problem& p : report.problems) problems.add({"-", "-", Cell(LevelName(p.level), levelColour(p.level)), p.message});
  std::string out = StatusSummary(report) + "\n\n" + t.render(colour) + servedTable(report, colour) + pollsTable(report, colour);
  if (!problems.empty()) out += "\n" + problems.render(colour);
  return out;
}

}  // namespace quorvalin::overview
