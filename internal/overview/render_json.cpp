// The reports as JSON documents (schema in docs/quorvalinctl.md).

#include "internal/overview/render.h"

namespace quorvalin::overview {

namespace {

using json = nlohmann::ordered_json;

// ordered_json keeps insertion order, so these two members lead each document and later ones
// follow in the order they are assigned.
json header(const char* command) { return json{{"schema", kSchemaVersion}, {"command", command}}; }

// An absent value becomes null, so the member is still there for readers. The parentheses matter:
// json{*v} could build an array of one element instead of a string.
json optionalText(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// The same for numbers and booleans. For a flag such as matches_state it keeps three answers
// apart: true, false, and null for not determined.
template <typename T>
json optionalValue(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

json problemsJSON(const std::vector<Problem>& problems) {
  // A default json is null; starting from an array makes an empty list come out as [].
  json out = json::array();
  for (const Problem& p : problems) out.push_back({{"status", LevelName(p.level)}, {"message", p.message}});
  return out;
}

// Gives the expiry twice from the same value, as text and as Unix seconds, so the two cannot
// disagree.
json certJSON(const CertStatus& c) {
  return json{{"serial", c.facts.serial},
              {"subject", c.facts.subject},
              {"issuer", c.facts.issuer},
              {"not_before", RFC3339(c.facts.notBefore)},
              {"not_after", RFC3339(c.facts.notAfter)},
              {"not_after_unix", c.facts.notAfter},
              {"days_left", c.daysLeft},
              {"matches_state", optionalValue(c.matchesState)},
              {"chain_length", c.chainLength},
              {"chain_order", x509::ChainOrderName(c.order)}};
}

// An empty error text is what marks a successful probe: probe_success is true exactly when error
// is null. A failed probe therefore needs a text, or it would be reported as a success.
json servedJSON(const ServedStatus& s) {
  return json{{"address", s.address},
              {"server_name", s.serverName.empty() ? json(nullptr) : json(s.serverName)},
              {"probe_success", s.error.empty()},
              {"serial", optionalText(s.serial)},
              {"matches_file", optionalValue(s.matches)},
              {"error", s.error.empty() ? json(nullptr) : json(s.error)}};
}

// Modes are octal text because JSON numbers have no octal form. The expected mode is cut to its
// permission bits, so 0100640 would read "0640", while the actual mode goes to ModeText as it is.
// Values that were not obtained, such as the mode or the certificate, are null.
json fileStatusJSON(const FileStatus& f) {
  return json{{"path", f.path},
              {"role", agent::fileRoleName(f.role)},
              {"status", LevelName(f.level)},
              {"exists", f.exists},
              {"mode", f.mode ? json(ModeText(*f.mode)) : json(nullptr)},
              {"expected_mode", ModeText(f.expectedMode & 0777)},
              {"uid", optionalValue(f.uid)},
              {"gid", optionalValue(f.gid)},
              {"expected_uid", optionalValue(f.expectedUID)},
              {"expected_gid", optionalValue(f.expectedGID)},
              {"certificate", f.cert ? certJSON(*f.cert) : json(nullptr)},
              {"has_key", f.hasKey},
              {"problems", problemsJSON(f.problems)}};
}

}  // namespace

json CheckJSON(const std::string& configPath, const std::vector<Finding>& findings) {
  json out = header("check");
  out["config"] = configPath;
  json list = json::array();
  size_t errors = 0;
  for (const Finding& f : findings) {
    // Anything that is not an error counts as a warning further down: five findings with two
    // errors give three warnings. A new severity would land among the warnings.
    errors += f.severity == Severity::error ? 1 : 0;
    // Entry 0 is a real index, so only a negative one means that the finding belongs to no entry,
    // and then ref is null with it. Lines count from 1, so 0 or less gives null.
    list.push_back({{"severity", SeverityName(f.severity)},
                    {"entry", f.entry >= 0 ? json(f.entry) : json(nullptr)},
                    {"ref", f.entry >= 0 ? json(f.ref) : json(nullptr)},
                    {"key", f.key},
                    {"line", f.line > 0 ? json(f.line) : json(nullptr)},
                    {"message", f.message}});
  }
  out["findings"] = list;
  out["errors"] = errors;
  out["warnings"] = findings.size() - errors;
  out["exit_code"] = CheckExitCode(findings);
  return out;
}

// Entries hold their own files, while services and hooks are lists beside them. The totals at the
// end come from the plan's own methods and are not counted again here.
json PlanJSON(const std::string& statePath, const PollPlan& plan) {
  json out = header("plan");
  out["state_file"] = statePath;
  json entries = json::array();
  for (const EntryPlan& e : plan.entries) {
    json files = json::array();
    for (const FilePlan& f : e.files) {
      files.push_back({{"path", f.path}, {"role", agent::fileRoleName(f.role)}, {"mode", ModeText(f.mode)},
                       {"change", FileChangeName(f.change)}, {"write", f.write()},
                       {"drift", f.drift.empty() ? json(nullptr) : json(f.drift)}});
    }
    // The error follows the outcome, not the text: an entry that did not fail has null even if
    // e.error is set, and a failed one with no text has an empty string. Services below go by the
    // text instead.
    entries.push_back({{"name", e.name}, {"id", e.id}, {"ref", e.ref}, {"state_key", e.stateKey},
                       {"result", EntryOutcomeName(e.outcome)}, {"recorded_serial", optionalText(e.recordedSerial)},
                       {"active_serial", e.activeSerial.empty() ? json(nullptr) : json(e.activeSerial)},
                       {"expires", optionalText(e.expires)},
                       {"error", e.outcome == EntryOutcome::fail ? json(e.error) : json(nullptr)}, {"files", files}});
  }
  out["entries"] = entries;
  json services = json::array();
  for (const ServicePlan& s : plan.services) {
    services.push_back({{"name", s.name}, {"action", s.action}, {"result", ServiceOutcomeName(s.outcome)},
                        {"commands", s.commands}, {"blocked_by", s.blockedBy},
                        {"error", s.error.empty() ? json(nullptr) : json(s.error)}});
  }
  out["services"] = services;
  json hooks = json::array();
  for (const HookPlan& h : plan.hooks) {
    hooks.push_back({{"ref", h.ref}, {"command", h.command}, {"event", h.event}, {"owed", h.owed}});
  }
  out["hooks"] = hooks;
  out["save_state"] = plan.saveState;
  out["changes"] = plan.changes();
  out["failures"] = plan.failures();
  return out;
}

namespace {

// The record uses 0 for a time that never came; without this test it would read as
// 1970-01-01T00:00:00Z.
json unixTime(int64_t t) { return t != 0 ? json(RFC3339(t)) : json(nullptr); }

// An entry that never succeeded has last_success null and failed_at set. The start of the failing
// run is not carried here; it shows only in the text of a problem.
json entryPollJSON(const state::EntryPoll& p) {
  return {{"outcome", state::pollOutcomeName(p.Outcome)},
          {"last_success", unixTime(p.LastSuccess)},
          {"failed_at", unixTime(p.FailedAt)},
          {"error", p.Error.empty() ? json(nullptr) : json(p.Error)}};
}

json pollHealthJSON(const PollHealth& h) {
  // Without a record the object has just the path that was tried and a null "at", so readers
  // should test "at" before they use the counts or the threshold.
  if (!h.record) return {{"record", h.path}, {"at", nullptr}};
  const state::PollRecord& r = *h.record;
  return {{"record", h.path},       {"at", RFC3339(r.At)},          {"mode", r.Mode},
          {"stale_after_seconds", h.staleAfter}, {"unchanged", r.Unchanged}, {"updated", r.Updated},
          {"repaired", r.Repaired}, {"failed", r.Failed},           {"owed", r.Owed}};
}

}  // namespace

// Expects a report that JudgePolls has already been through, since the poll health, the last polls
// and part of the problems come from there.
json StatusJSON(const StatusReport& report) {
  json out = header("status");
  out["status"] = LevelName(report.level);
  // The number is the enumerator's own value, so renumbering Level would change what programs read
  // here.
  out["exit_code"] = static_cast<int>(report.level);
  out["summary"] = StatusSummary(report);
  out["now"] = RFC3339(report.now);
  out["warn_days"] = report.warnDays;
  out["crit_days"] = report.critDays;
  out["state_file"] = report.statePath;
  out["state_modified"] = report.stateModified ? json(RFC3339(*report.stateModified)) : json(nullptr);
  json entries = json::array();
  for (const EntryStatus& e : report.entries) {
    json files = json::array();
    for (const FileStatus& f : e.files) files.push_back(fileStatusJSON(f));
    json entry{{"name", e.name}, {"id", e.id}, {"state_key", e.stateKey}, {"status", LevelName(e.level)},
               {"state_serial", optionalText(e.stateSerial)}, {"state_matches_files", optionalValue(e.stateMatches)},
               {"key_matches_certificate", optionalValue(e.keyMatches)}};
    // Only entries whose address was probed have the member, so documents
    // without verify.connect read as they always have.
    if (e.served) entry["served"] = servedJSON(*e.served);
    // Set only when the record had a poll under this entry's state key; otherwise the member is
    // left out, not null.
    if (e.lastPoll) entry["last_poll"] = entryPollJSON(*e.lastPoll);
    entry["files"] = files;
    entry["problems"] = problemsJSON(e.problems);
    entries.push_back(entry);
  }
  out["entries"] = entries;
  out["poll"] = pollHealthJSON(report.poll);
  // Problems of the report as a whole, such as a missing poll record. Those of an entry or a file
  // stay in their own objects and are not repeated here.
  out["problems"] = problemsJSON(report.problems);
  return out;
}

}  // namespace quorvalin::overview
