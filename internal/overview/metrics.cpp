// Prometheus text exposition of the status facts.

#include "internal/overview/metrics.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "internal/base/text.h"
#include "internal/fsatomic/write.h"
#include "internal/x509/certinfo.h"

namespace quorvalin::overview {

namespace {

using Labels = std::vector<std::pair<std::string, std::string>>;

// One metric family: its header and samples.
class Family {
 public:
  Family(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}
  // Labels come out in the order given, and only their values are escaped, so names must already
  // be legal. On a family named f, the labels entry=web and name=web with value 1 add the line
  // f{entry="web",name="web"} 1. An empty list writes no braces at all.
  void add(const Labels& labels, int64_t value) {
    std::string line = name_;
    if (!labels.empty()) {
      line += '{';
      for (size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) line += ',';
        line += labels[i].first + "=\"" + EscapeLabelValue(labels[i].second) + '"';
      }
      line += '}';
    }
    samples_ += line + ' ' + std::to_string(value) + '\n';
  }
  // Families without samples are left out whole.
  void appendTo(std::string& out) const {
    if (samples_.empty()) return;
    out += "# HELP " + name_ + ' ' + help_ + '\n';
    out += "# TYPE " + name_ + " gauge\n";
    out += samples_;
  }

 private:
  std::string name_;
  std::string help_;
  std::string samples_;
};

Labels entryLabels(const EntryStatus& e) { return {{"entry", e.stateKey}, {"name", e.name}}; }

// Starts from the entry's own labels, so a file's series can be joined with its entry's on entry
// and name. The order entry, name, file, role is part of the rendered text, and callers append
// further labels after it.
Labels fileLabels(const EntryStatus& e, const FileStatus& f) {
  Labels l = entryLabels(e);
  l.emplace_back("file", f.path);
  l.emplace_back("role", agent::fileRoleName(f.role));
  return l;
}

}  // namespace

// Walks the value one decoded rune at a time rather than byte by byte, so a multi-byte character
// is judged and copied whole.
std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size();) {
    const base::DecodedRune r = base::decodeRune(v, i);
    if (r.rune == '\\') {
      out += "\\\\";
    } else if (r.rune == '"') {
      out += "\\\"";
    } else if (r.rune == '\n') {
      // A raw line feed would end the sample in the middle of its label, so it becomes a backslash
      // and the letter n.
      out += "\\n";
    } else if (!r.valid) {
      // The exposition is UTF-8; a byte that is not would fail the whole scrape.
      base::appendRune(out, 0xFFFD);
    } else {
      out.append(v.substr(i, r.size));
    }
    // The loop ends only because the decoder reports a size of at least one, for an invalid byte
    // too.
    i += r.size;
  }
  return out;
}

namespace {

// Every family of the text, filled entry by entry.
struct Families {
  Family notAfter{"quorvalin_certificate_not_after_timestamp_seconds",
                  "Expiry (notAfter) of the certificate in a deployed file, as a Unix time."};
  Family info{"quorvalin_certificate_info", "Serial and subject of the certificate in a deployed file."};
  Family present{"quorvalin_file_present", "Whether a file the configuration names exists (1) or not (0)."};
  Family stateSerial{"quorvalin_state_serial_info", "The serial the state file records for an entry."};
  Family stateMatches{"quorvalin_state_matches_files",
                      "Whether every certificate file of an entry holds the serial the state file records."};
  Family keyMatches{"quorvalin_key_matches_certificate",
                    "Whether an entry's private key belongs to its certificate."};
  Family probeSuccess{"quorvalin_certificate_probe_success",
                      "Whether the daemon's last TLS probe of an entry's verify.connect address got a certificate "
                      "(1) or not (0)."};
  Family servedMatches{"quorvalin_certificate_served_matches",
                       "Whether the daemon's last probe found an entry's verify.connect address serving the "
                       "certificate it wrote."};
  Family probeTime{"quorvalin_certificate_probe_timestamp_seconds",
                   "When the daemon last probed an entry's verify.connect address, as a Unix time."};
  Family probeAge{"quorvalin_certificate_probe_age_seconds",
                  "Seconds since the daemon last probed an entry's verify.connect address."};
  Family owedHooks{"quorvalin_hooks_owed",
                   "Deploy hooks of an entry that a repair still owes (their last run failed or was refused)."};
  Family stateModified{"quorvalin_state_file_modified_timestamp_seconds",
                       "Last modification of the state file, as a Unix time."};
  Family lastSuccess{"quorvalin_entry_last_success_timestamp_seconds",
                     "When the daemon last polled an entry successfully, as a Unix time."};
  Family lastPollFailed{"quorvalin_entry_last_poll_failed",
                        "Whether the daemon's last poll of an entry failed or still owes a service action (1) or "
                        "not (0)."};
  Family lastPoll{"quorvalin_last_poll_timestamp_seconds", "When the daemon's last poll started, as a Unix time."};
  Family staleAfter{"quorvalin_poll_stale_threshold_seconds",
                    "Seconds without a successful poll after which quorvalinctl status is CRITICAL."};

  // The samples of the daemon's record of its last poll of the entry.
  void addPoll(const EntryStatus& e) {
    if (!e.lastPoll) return;
    if (e.lastPoll->LastSuccess != 0) lastSuccess.add(entryLabels(e), e.lastPoll->LastSuccess);
    lastPollFailed.add(entryLabels(e), state::pollSucceeded(e.lastPoll->Outcome) ? 0 : 1);
  }

  // The samples of one entry's files.
  void addFiles(const EntryStatus& e) {
    for (const FileStatus& f : e.files) {
      present.add(fileLabels(e, f), f.exists ? 1 : 0);
      // A file without certificate facts keeps its presence sample and gets neither an expiry nor
      // an info sample.
      if (!f.cert) continue;
      notAfter.add(fileLabels(e, f), f.cert->facts.notAfter);
      Labels l = fileLabels(e, f);
      l.emplace_back("serial", f.cert->facts.serial);
      l.emplace_back("subject", f.cert->facts.subject);
      // Samples hold integers only, so serial and subject travel as labels on a constant 1.
      info.add(l, 1);
    }
  }

  // The samples of the entry as a whole: its state, its key and what its
  // address served at the daemon's last probe (`now` for the probe's age).
  void addEntry(const EntryStatus& e, int64_t now) {
    if (e.stateSerial) {
      Labels l = entryLabels(e);
      l.emplace_back("serial", *e.stateSerial);
      stateSerial.add(l, 1);
    }
    if (e.stateMatches) stateMatches.add(entryLabels(e), *e.stateMatches ? 1 : 0);
    if (e.keyMatches) keyMatches.add(entryLabels(e), *e.keyMatches ? 1 : 0);
    if (e.hooks > 0) owedHooks.add(entryLabels(e), static_cast<int64_t>(e.owedHooks));
    if (!e.served) return;
    const bool reached = e.served->error.empty();
    probeSuccess.add(entryLabels(e), reached ? 1 : 0);
    // An address that serves nothing does not serve the deployed
    // certificate; only an unreadable deployed file leaves the match unknown.
    if (!reached || e.served->matches) servedMatches.add(entryLabels(e), e.served->matches.value_or(false) ? 1 : 0);
    if (e.served->observedAt) {
      probeTime.add(entryLabels(e), *e.served->observedAt);
      // A clock set back since the probe must not give a negative age.
      probeAge.add(entryLabels(e), std::max<int64_t>(0, now - *e.served->observedAt));
    }
  }

  std::string text() const {
    std::string out;
    for (const Family* f : {&notAfter, &info, &present, &stateSerial, &stateMatches, &keyMatches, &probeSuccess,
                            &servedMatches, &probeTime, &probeAge, &owedHooks, &stateModified, &lastSuccess,
                            &lastPollFailed, &lastPoll, &staleAfter}) {
      f->appendTo(out);
    }
    return out;
  }
};

}  // namespace

std::string RenderMetrics(const StatusReport& report) {
  Families families;
  for (const EntryStatus& e : report.entries) {
    families.addFiles(e);
    families.addEntry(e, report.now);
    families.addPoll(e);
  }
  if (report.stateModified) families.stateModified.add({}, *report.stateModified);
  if (report.poll.record) {
    families.lastPoll.add({}, report.poll.record->At);
    families.staleAfter.add({}, report.poll.staleAfter);
  }
  return families.text();
}

namespace {

// The serial of the leaf the served one is held to: the cert file's, or the
// combined file's when the entry has no cert file; unset when that file holds
// no readable certificate.
std::optional<std::string> deployedSerial(const EntryStatus& e) {
  for (const agent::FileRole role : {agent::FileRole::cert, agent::FileRole::full}) {
    for (const FileStatus& f : e.files) {
      if (f.role != role) continue;
      if (!f.cert) return std::nullopt;
      return f.cert->facts.serial;
    }
  }
  return std::nullopt;
}

}  // namespace

void AttachRecordedProbes(StatusReport& report, const config::Config& cfg, const state::Probes& seen) {
  for (size_t i = 0; i < report.entries.size() && i < cfg.SSL.size(); ++i) {
    EntryStatus& e = report.entries[i];
    const config::VerifyConfig& v = cfg.SSL[i].Verify;
    if (v.Connect.empty()) continue;
    auto it = seen.ByKey.find(e.stateKey);
    if (it == seen.ByKey.end() || it->second.Address != v.Connect) continue;
    const state::ProbeOutcome& o = it->second;
    ServedStatus s;
    s.address = o.Address;
    s.serverName = v.ServerName;
    s.error = o.Error;
    if (o.Error.empty()) {
      s.serial = o.ServedSerial;
      // Held to the certificate in the files now, not to the one the probe
      // was made for: after a deploy whose reload failed, the probe of the
      // deploy before vouches for nothing. Unknown while the file is unreadable.
      if (std::optional<std::string> deployed = deployedSerial(e)) {
        s.matches = !o.ServedSerial.empty() && x509::SerialMatches(*deployed, o.ServedSerial);
      }
    }
    s.observedAt = o.At;
    e.served = std::move(s);
  }
}

base::Status WriteTextfile(const std::string& path, const std::string& text) {
  // The collector reads one folder it was told; a folder that is not there
  // is a typo in the path, and creating it would write where nothing reads.
  const std::string dir = fsatomic::dirName(path);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return base::fail("write " + path + ": folder " + dir +
                        " does not exist; give the folder node_exporter's --collector.textfile.directory names");
    }
    return base::fail(base::wrap("write " + path, base::sysError("stat " + dir, errno)));
  }
  if (!S_ISDIR(st.st_mode)) return base::fail("write " + path + ": " + dir + " is not a folder");
  auto res = fsatomic::WriteFileAtomic(path, text, 0644, nullptr);
  if (!res) return base::fail(base::wrap("write " + path, res.error()));
  return {};
}

}  // namespace quorvalin::overview
