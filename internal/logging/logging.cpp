/*
 * Formats log records as JSON or key=value lines, writes them to a descriptor and passes each
 * record on to several handlers. New builds the usual chain: a multiHandler over a JSON handler on
 * standard output and, when wanted, a bridge to error reporting. A record goes to each handler
 * whose Enabled accepts its level; the line handlers build the whole line first and then hand it
 * to their LineWriter, which writes it under a lock. WithAttrs and WithGroup leave their handler
 * unchanged and return a copy that carries text formatted in advance and shares the same
 * LineWriter.
 */
#include "internal/logging/logging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cmath>
#include <ctime>
#include <mutex>
#include <type_traits>

#include "internal/base/io.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/sentry/sentry.h"

namespace quorvalin::logging {

namespace {

using base::Attr;
using base::Level;
using base::Record;
using base::Value;

// The descriptor a handler writes to, with the lock that keeps its lines whole.
// Handlers derived through WithAttrs/WithGroup share it with their parent.
struct LineWriter {
  // Borrowed: nothing here closes it, so it must stay open as long as a handler uses it.
  int fd;
  Level minLevel;
  bool priorityPrefix = false;
  std::mutex mu;

  LineWriter(int f, Level l, bool p = false) : fd(f), minLevel(l), priorityPrefix(p) {}

  base::Status write(const std::string& line) {
    // Held for the whole write, so a line that needs several system calls is not mixed with
    // another from the same LineWriter. A second LineWriter on the same descriptor has its own
    // lock.
    std::lock_guard<std::mutex> lock(mu);
    return base::writeAll(fd, line);
  }
};

// Pads with zeros on the left up to width and keeps longer numbers whole: 7 at width 2 gives "07",
// 123 at width 2 stays "123". Meant for values of zero or more, since the zeros go in front of a
// sign.
void appendPadded(std::string& out, long v, int width) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  for (int pad = width - static_cast<int>(res.ptr - buf); pad > 0; --pad) out.push_back('0');
  out.append(buf, res.ptr);
}

// RFC 3339 in local time. fracDigits < 0 writes up to nine digits with trailing
// zeros dropped (and no point when the fraction is zero); otherwise exactly that
// many digits, truncated. A zero offset is written "Z".
void appendTime(std::string& out, std::chrono::system_clock::time_point t, int fracDigits) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder. One nanosecond
  // before the epoch gives secs 0 and frac -1, which becomes secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  appendPadded(out, tm.tm_year + 1900L, 4);
  out.push_back('-');
  appendPadded(out, tm.tm_mon + 1, 2);
  out.push_back('-');
  appendPadded(out, tm.tm_mday, 2);
  out.push_back('T');
  appendPadded(out, tm.tm_hour, 2);
  out.push_back(':');
  appendPadded(out, tm.tm_min, 2);
  out.push_back(':');
  appendPadded(out, tm.tm_sec, 2);
  if (fracDigits < 0) {
    if (frac != 0) {
      std::string digits;
      // Padding to nine digits first keeps the leading zeros: 5000000 ns becomes "005000000" and
      // then "005". The loop ends because frac is not zero here.
      appendPadded(digits, frac, 9);
      while (digits.back() == '0') digits.pop_back();
      out.push_back('.');
      out += digits;
    }
  } else if (fracDigits > 0) {
    std::string digits;
    appendPadded(digits, frac, 9);
    out.push_back('.');
    out.append(digits, 0, static_cast<size_t>(fracDigits));
  }
  // Seconds east of UTC. The sign is written first and the rest works on the absolute value:
  // -12600 gives "-03:30".
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  appendPadded(out, off / 3600, 2);
  out.push_back(':');
  appendPadded(out, (off / 60) % 60, 2);
}

// ---- JSON ----

// Log lines escape only what JSON requires.
using base::appendJSONString;

// A finite number in the shortest form that reads back exactly: plain decimal
// from 1e-6 up to 1e21, exponent form outside ("1e-7", "1e+21"). JSON has no
// form for NaN and the infinities, so those are written as strings ("NaN",
// "+Inf", "-Inf") to keep the line valid.
void appendJSONFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    appendJSONString(out, base::formatFloat(v));
    return;
  }
  double a = std::fabs(v);
  // Zero is kept out of the exponent form although it is below 1e-6. The limits also keep the
  // fixed form short enough for buf; a value such as 1e300 would need 301 digits.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  size_t n = s.size();
  // to_chars writes at least two exponent digits, so "1e-07" is cut to "1e-7" by leaving out the
  // zero. "1e-10" and "1e+21" do not match and pass unchanged.
  if (sci && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
    out.append(s.substr(0, n - 2));
    out.push_back(s[n - 1]);
    return;
  }
  out.append(s);
}

// Durations are written as a plain count of nanoseconds, unlike in the text form. The
// static_assert in the last branch stops the build when Value gains a type that has no branch
// here.
void appendJSONValue(std::string& out, const Value& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          appendJSONString(out, x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          out += std::to_string(x.count());
        } else if constexpr (std::is_same_v<T, base::Error>) {
          appendJSONString(out, x.text());
        } else {
          static_assert(std::is_same_v<T, double>);
          appendJSONFloat(out, x);
        }
      },
      v);
}

// Members after "msg" start with a comma, except the first one inside a group.
void appendJSONKey(std::string& out, bool& first, std::string_view key) {
  if (!first) out.push_back(',');
  first = false;
  appendJSONString(out, key);
  out.push_back(':');
}

// Keeps the members from WithAttrs as ready JSON text in pre_ and the groups not yet opened in
// pending_. With a=1 added, then group g, a record with b=2 ends in ,"a":1,"g":{"b":2}} while a
// record without attributes ends in ,"a":1} and shows no g.
class jsonHandler final : public base::Handler {
 public:
  explicit jsonHandler(std::shared_ptr<LineWriter> w) : w_(std::move(w)) {}

  bool Enabled(const base::Context&, Level level) const override { return level >= w_->minLevel; }

  base::Status Handle(const base::Context&, const Record& rec) override {
    std::string line;
    // Only an estimate to save reallocations; a longer line still grows as needed.
    line.reserve(128 + pre_.size() + rec.message.size() + 32 * rec.attrs.size());
    // Goes before the opening brace because journald looks for the priority at the very start of a
    // line.
    if (w_->priorityPrefix) line += priorityPrefix(rec.level);
    line += "{\"time\":\"";
    appendTime(line, rec.time, -1);
    line += "\",\"level\":";
    appendJSONString(line, levelName(rec.level));
    line += ",\"msg\":";
    appendJSONString(line, rec.message);
    line += pre_;
    // Local copies, so opening groups for this record does not change what the next record starts
    // from.
    bool first = preFirst_;
    size_t open = openInPre_;
    if (!rec.attrs.empty()) {
      open += openGroups(line, first, pending_);
      for (const Attr& a : rec.attrs) {
        appendJSONKey(line, first, a.key);
        appendJSONValue(line, a.value);
      }
    }
    // Closes the groups from pre_ and those opened just now; the record's own brace follows. Two
    // open groups give three closing braces in all.
    line.append(open, '}');
    line += "}\n";
    return w_->write(line);
  }

  std::shared_ptr<base::Handler> WithAttrs(const std::vector<Attr>& attrs) override {
    auto h = std::make_shared<jsonHandler>(*this);
    // Returning before the groups are opened keeps them pending, so an empty list creates no empty
    // object.
    if (attrs.empty()) return h;
    h->openInPre_ += openGroups(h->pre_, h->preFirst_, h->pending_);
    // These groups are now open inside pre_; left in the list, they would be opened a second time
    // by the next record or WithAttrs.
    h->pending_.clear();
    for (const Attr& a : attrs) {
      appendJSONKey(h->pre_, h->preFirst_, a.key);
      appendJSONValue(h->pre_, a.value);
    }
    return h;
  }

  std::shared_ptr<base::Handler> WithGroup(const std::string& name) override {
    auto h = std::make_shared<jsonHandler>(*this);
    // Only noted here, and written when an attribute arrives. An empty name adds no level, so
    // later attributes stay in the current group.
    if (!name.empty()) h->pending_.push_back(name);
    return h;
  }

 private:
  // A group is opened only once something goes into it, so a group without
  // attributes leaves no empty object behind.
  static size_t openGroups(std::string& out, bool& first, const std::vector<std::string>& groups) {
    for (const std::string& g : groups) {
      appendJSONKey(out, first, g);
      out.push_back('{');
      // The first member after a brace takes no comma. Groups a and b after "msg" therefore give
      // ,"a":{"b":{ with a comma only before a.
      first = true;
    }
    return groups.size();
  }

  std::shared_ptr<LineWriter> w_;
  std::string pre_;                   // members added by WithAttrs, formatted once
  bool preFirst_ = false;             // whether pre_ ends right after an opening brace
  size_t openInPre_ = 0;              // groups opened inside pre_
  std::vector<std::string> pending_;  // groups named since the last WithAttrs
};

// ---- plain text ----

bool needsQuoting(std::string_view s) {
  // Quotes whatever would make a key=value line ambiguous to split: an empty string, spaces,
  // equals signs, quotes, and characters that are malformed or not printable.
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    base::DecodedRune d = base::decodeRune(s, i);
    if (!d.valid) return true;
    char32_t r = d.rune;
    if (r == ' ' || r == '=' || r == '"' || !base::isPrintRune(r)) return true;
    // Moves on by the decoded size, so a character of several bytes is judged as a whole.
    i += d.size;
  }
  return false;
}

void appendTextString(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    out += base::quote(s);
  } else {
    out.append(s);
  }
}

// Strings and error texts are quoted when needed; the other types are written bare. Durations go
// through formatDuration here instead of being a raw count.
void appendTextValue(std::string& out, const Value& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          appendTextString(out, x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          out += base::formatDuration(x);
        } else if constexpr (std::is_same_v<T, base::Error>) {
          appendTextString(out, x.text());
        } else {
          static_assert(std::is_same_v<T, double>);
          out += base::formatFloat(x);
        }
      },
      v);
}

// Groups are flat here: they become a dotted prefix on the key, so there is nothing to open or
// close. Groups a and b with c=1 give " a.b.c=1".
class textHandler final : public base::Handler {
 public:
  explicit textHandler(std::shared_ptr<LineWriter> w) : w_(std::move(w)) {}

  bool Enabled(const base::Context&, Level level) const override { return level >= w_->minLevel; }

  base::Status Handle(const base::Context&, const Record& rec) override {
    std::string line;
    if (w_->priorityPrefix) line += priorityPrefix(rec.level);
    line += "time=";
    // Three digits, cut and not rounded, and always present, so the time keeps the same width
    // within one UTC offset.
    appendTime(line, rec.time, 3);
    line += " level=";
    appendTextString(line, levelName(rec.level));
    line += " msg=";
    appendTextString(line, rec.message);
    line += pre_;
    for (const Attr& a : rec.attrs) appendAttr(line, a);
    line.push_back('\n');
    return w_->write(line);
  }

  std::shared_ptr<base::Handler> WithAttrs(const std::vector<Attr>& attrs) override {
    auto h = std::make_shared<textHandler>(*this);
    // Uses the prefix as it is now; a group added later affects only the attributes that come
    // after it.
    for (const Attr& a : attrs) h->appendAttr(h->pre_, a);
    return h;
  }

  std::shared_ptr<base::Handler> WithGroup(const std::string& name) override {
    auto h = std::make_shared<textHandler>(*this);
    if (!name.empty()) h->prefix_ += name + ".";
    return h;
  }

 private:
  void appendAttr(std::string& out, const Attr& a) const {
    out.push_back(' ');
    // Prefix and key are joined before the quoting check, so a space in a group name puts quotes
    // around the whole key and not around a part of it.
    appendTextString(out, prefix_ + a.key);
    out.push_back('=');
    appendTextValue(out, a.value);
  }

  std::shared_ptr<LineWriter> w_;
  std::string pre_;     // " key=value" pieces added by WithAttrs
  std::string prefix_;  // "group." for each group, outermost first
};

}  // namespace

// Names a level after the nearest named one at or below it and adds the distance: two above info
// gives "INFO+2". Below debug the distance is negative and to_string supplies the minus sign, as
// in "DEBUG-1".
std::string levelName(Level level) {
  auto name = [](const char* base, Level diff) {
    std::string s = base;
    if (diff > 0) s += "+" + std::to_string(diff);
    if (diff < 0) s += std::to_string(diff);
    return s;
  };
  if (level < base::kLevelInfo) return name("DEBUG", level - base::kLevelDebug);
  if (level < base::kLevelWarn) return name("INFO", level - base::kLevelInfo);
  if (level < base::kLevelError) return name("WARN", level - base::kLevelWarn);
  return name("ERROR", level - base::kLevelError);
}

std::shared_ptr<base::Handler> NewJSONHandler(int fd, Level minLevel, bool priorityPrefix) {
  // Each call makes a new LineWriter, so only handlers derived from this one share its lock and
  // level.
  return std::make_shared<jsonHandler>(std::make_shared<LineWriter>(fd, minLevel, priorityPrefix));
}

// The syslog priority in the form journald reads: 3 error, 4 warning, 6 informational, 7 debug.
// The tests run from the highest level down, so a level between two names takes the lower one.
std::string_view priorityPrefix(Level level) {
  if (level >= base::kLevelError) return "<3>";
  if (level >= base::kLevelWarn) return "<4>";
  if (level >= base::kLevelInfo) return "<6>";
  return "<7>";
}

// Expects "device:inode", so "8:1234" matches a descriptor whose fstat reports device 8 and inode
// 1234. An unset variable, a missing colon, a part that does not parse or a failed fstat all give
// false.
bool StreamIsJournal(int fd, const char* journalStream) {
  if (journalStream == nullptr) return false;
  std::string_view v(journalStream);
  const size_t colon = v.find(':');
  if (colon == std::string_view::npos) return false;
  auto dev = base::ParseUnsigned(v.substr(0, colon));
  auto ino = base::ParseUnsigned(v.substr(colon + 1));
  if (!dev || !ino) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == *dev && static_cast<uint64_t>(st.st_ino) == *ino;
}

std::shared_ptr<base::Handler> NewTextHandler(int fd, Level minLevel, bool priorityPrefix) {
  return std::make_shared<textHandler>(std::make_shared<LineWriter>(fd, minLevel, priorityPrefix));
}

// Puts prefix before each line and keeps the line ends as they are: "a\nb" with "<3>" gives
// "<3>a\n<3>b". A final newline starts no further line, and empty text stays empty.
std::string PrefixLines(std::string_view text, std::string_view prefix) {
  std::string out;
  out.reserve(text.size() + prefix.size());
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    out += prefix;
    out += text.substr(at, end - at);
    at = end;
  }
  return out;
}

multiHandler::multiHandler(std::vector<std::shared_ptr<base::Handler>> hs) : hs_(std::move(hs)) {}

// True as soon as one handler wants the level, so Handle has to ask each of them again. With no
// handlers it is false.
bool multiHandler::Enabled(const base::Context& ctx, Level level) const {
  for (const auto& h : hs_) {
    if (h->Enabled(ctx, level)) return true;
  }
  return false;
}

base::Status multiHandler::Handle(const base::Context& ctx, const Record& record) {
  for (const auto& h : hs_) {
    // A handler's failure is dropped, so it neither keeps the record from the handlers after it
    // nor reaches the caller.
    if (h->Enabled(ctx, record.level)) (void)h->Handle(ctx, record);
  }
  return {};
}

// Derives a new handler from each one in the same order, so each formats the attributes in its own
// way and this multiHandler stays as it was.
std::shared_ptr<base::Handler> multiHandler::WithAttrs(const std::vector<Attr>& attrs) {
  std::vector<std::shared_ptr<base::Handler>> hs;
  hs.reserve(hs_.size());
  for (const auto& h : hs_) hs.push_back(h->WithAttrs(attrs));
  return std::make_shared<multiHandler>(std::move(hs));
}

std::shared_ptr<base::Handler> multiHandler::WithGroup(const std::string& name) {
  std::vector<std::shared_ptr<base::Handler>> hs;
  hs.reserve(hs_.size());
  for (const auto& h : hs_) hs.push_back(h->WithGroup(name));
  return std::make_shared<multiHandler>(std::move(hs));
}

std::shared_ptr<base::Logger> New(const Options& opts) {
  // Decided once: journald hands the process a stream whose device and inode
  // it names in JOURNAL_STREAM. A redirected standard output, or a child that
  // inherited the variable with a pipe, keeps the plain lines.
  const bool journal = StreamIsJournal(STDOUT_FILENO, std::getenv("JOURNAL_STREAM"));
  std::vector<std::shared_ptr<base::Handler>> hs{NewJSONHandler(STDOUT_FILENO, base::kLevelInfo, journal)};
  // Checked once, here: a reporting client set up after this call is not picked up by the logger,
  // so reporting has to be started first.
  if (opts.forwardToReporting && sentry::CurrentHub().HasClient()) {
    // Hides the function's own opts until the end of this block.
    sentry::BridgeOptions opts;
    opts.EventLevels = {base::kLevelError, base::kLevelFatal};
    opts.LogLevels = {base::kLevelWarn, base::kLevelInfo};
    opts.AddSource = true;
    hs.push_back(sentry::NewLogBridge(opts));
  }
  return std::make_shared<base::Logger>(std::make_shared<multiHandler>(std::move(hs)));
}

}  // namespace quorvalin::logging
