// The process logger and its record writers.
//
// Every record of the daemon is written as one JSON line on standard output
// (NewJSONHandler); when error reporting forwards logs, the same records also go
// to the error-reporting log bridge. A multiHandler fans records out to both.
// NewTextHandler writes the plain key=value lines used before the process logger
// exists.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/log.h"

namespace quorvalin::logging {

struct Options {
  // Forward records to the error-reporting service (the set-up says whether a
  // client is bound and forwarding is asked for).
  bool forwardToReporting = false;
};

// Builds the process logger: JSON lines on standard output (descriptor 1) from
// INFO up, each with its syslog priority in front when standard output is the
// journal (StreamIsJournal, decided once here), and, when opts.forwardToReporting is set and an error-reporting client
// is bound to the current hub, the error-reporting log bridge as a second
// handler. Always returns a logger over a multiHandler. The logger is safe
// across threads.
std::shared_ptr<base::Logger> New(const Options& opts);

// A handler writing each record from minLevel up as one JSON line to fd:
//   {"time":"2024-05-01T10:20:30.5+02:00","level":"INFO","msg":"...",<attrs>}
// The line is formatted first and then written with one write call (repeated only
// on EINTR or a short write) under the handler's lock, so lines from different
// threads never interleave. Write failures lose the record and are returned by
// Handle. The handler does not own fd; it must stay open while the handler lives.
//
// With priorityPrefix, each line starts with the syslog priority of its level
// for journald, which takes the prefix off and files the line at it: "<3>" from
// ERROR up, "<4>" from WARN, "<6>" from INFO, "<7>" below. The JSON is the same.
std::shared_ptr<base::Handler> NewJSONHandler(int fd, base::Level minLevel, bool priorityPrefix = false);

// True when journalStream (the value of JOURNAL_STREAM, "DEVICE:INODE" in
// decimal) names the device and inode of fd, the way systemd says that a
// stream goes to the journal. False for a null or malformed value, or one that
// names another file (a descriptor redirected since, a pipe, a terminal). It
// calls fstat only when journalStream is set.
bool StreamIsJournal(int fd, const char* journalStream);

// The syslog priority prefix of a level: "<3>", "<4>", "<6>" or "<7>".
std::string_view priorityPrefix(base::Level level);

// A handler writing each record from minLevel up as one plain-text line to fd:
//   time=2024-05-01T10:20:30.500+02:00 level=ERROR msg="..." err="..."
// Keys and values are put in double quotes with backslash escapes when they are
// empty or contain a space, "=", a double quote or a control or non-printable
// character. Same locking, writing and ownership rules as NewJSONHandler, and
// the same priority prefix with priorityPrefix.
std::shared_ptr<base::Handler> NewTextHandler(int fd, base::Level minLevel, bool priorityPrefix = false);

// text with prefix in front of each of its lines (a last line without a line
// end counts too); "" for "". For standard error going to the journal, where
// journald files every line on its own, at the priority of its own prefix.
std::string PrefixLines(std::string_view text, std::string_view prefix);

// The name of a level as records show it: "DEBUG", "INFO", "WARN", "ERROR", and
// for other levels the nearest named level below with the signed difference
// ("ERROR+4", "INFO+1", "DEBUG-2").
std::string levelName(base::Level level);

// Passes each record to several handlers in order. It holds no lock of its own
// and is not changed after construction, so it is as thread-safe as its children.
class multiHandler final : public base::Handler {
 public:
  explicit multiHandler(std::vector<std::shared_ptr<base::Handler>> hs);

  // True as soon as one child accepts the level.
  bool Enabled(const base::Context& ctx, base::Level level) const override;
  // Hands the record to every child that accepts its level. Errors of the
  // children are ignored: a failing child neither stops the others nor reaches
  // the caller, so this always succeeds.
  [[nodiscard]] base::Status Handle(const base::Context& ctx, const base::Record& record) override;
  // A new multiHandler over each child's WithAttrs/WithGroup result, same order.
  std::shared_ptr<base::Handler> WithAttrs(const std::vector<base::Attr>& attrs) override;
  std::shared_ptr<base::Handler> WithGroup(const std::string& name) override;

  const std::vector<std::shared_ptr<base::Handler>>& handlers() const { return hs_; }

 private:
  std::vector<std::shared_ptr<base::Handler>> hs_;
};

}  // namespace quorvalin::logging
