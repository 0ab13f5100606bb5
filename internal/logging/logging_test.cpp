/*
 * Checks the log output byte by byte by letting handlers write to real descriptors and reading
 * back what arrived. A test usually pins the time zone, builds a record with a fixed time, passes
 * it to a handler over a temporary file or pipe and compares the text with a literal line. Tests
 * of the process logger put a temporary file in place of standard output and let a local receiver
 * collect what is forwarded. Time zone, environment, standard descriptors and the current hub are
 * shared by the process, so scope objects and the fixture put them back, and tests that change
 * them must not run side by side in one process.
 */
#include "internal/logging/logging.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/version.h"
#include "internal/config/types.h"
#include "internal/sentry/sentry.h"
#include "internal/reporting/reporting.h"
#include "internal/testing/sentryrecv/sentryrecv.h"
#include "internal/testing/netutil/netutil.h"

namespace quorvalin::logging {
namespace {

using namespace std::chrono_literals;
using base::Attr;
using base::Record;

// Sets TZ for the life of a scope and restores the earlier value.
class ScopedTZ {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // not survive a change of the variable. tzset then makes the C library take up the new zone;
  // without it local times could still be computed with the previous one.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // An absent TZ is restored by removing it, not by setting it to an empty text, since the C
  // library treats the two differently. Nested scopes work because destructors run in reverse
  // order, each putting back the value it found.
  ~ScopedTZ() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> saved_;
};

// An unlinked temporary file that handlers write to and the test reads back.
class OutputFile {
 public:
  // mkstemp overwrites the X characters in place, so the path must be a writable array and not a
  // pointer to a literal. Unlinking at once leaves the file reachable through fd_ alone, so it
  // disappears when the last descriptor is closed, even if the test ends early.
  OutputFile() {
    char path[] = "/tmp/quorvalin-logging-XXXXXX";
    fd_ = ::mkstemp(path);
    if (fd_ >= 0) ::unlink(path);
  }
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns fd_, and a copy would close the same number twice, perhaps hitting a
  // descriptor opened in between.
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  int fd() const { return fd_; }
  // Reads with pread and its own offset, starting at 0 on each call. The file position that
  // handlers write at stays where it is, so a test can look at the contents, log more and look
  // again.
  std::string contents() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    ssize_t n;
    while ((n = ::pread(fd_, buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  int fd_ = -1;
};

// 2024-05-01T08:20:30Z plus the given nanoseconds.
std::chrono::system_clock::time_point at(int64_t ns = 0) {
  using namespace std::chrono;
  // The sum has nanosecond resolution, which the tests of nine-digit fractions need.
  // at(500'000'000) is 08:20:30.5 UTC, shown as 10:20:30.5+02:00 under kCEST.
  return sys_days{year{2024} / May / 1} + 8h + 20min + 30s + nanoseconds(ns);
}

// The time defaults to a fixed instant so that expected lines can be written out in full. Records
// made by a Logger don't come through here, so tests using one search for parts of the line
// instead.
Record record(base::Level level, std::string msg, std::vector<Attr> attrs = {},
              std::chrono::system_clock::time_point t = at()) {
  return Record{t, level, std::move(msg), std::move(attrs), std::source_location::current()};
}

// Central European time with its summer rule, given as a POSIX rule so the test
// needs no zone database: May is +02:00.
constexpr const char* kCEST = "CET-1CEST,M3.5.0,M10.5.0/3";

// Each call gets a new file and a new handler, so the result holds just this record's line,
// including its line end. The record goes straight to Handle, without asking Enabled first.
std::string jsonLine(const Record& rec) {
  OutputFile out;
  auto h = NewJSONHandler(out.fd(), base::kLevelDebug);
  EXPECT_TRUE(h->Handle(base::backgroundContext(), rec).has_value());
  return out.contents();
}

std::string textLine(const Record& rec) {
  OutputFile out;
  auto h = NewTextHandler(out.fd(), base::kLevelDebug);
  EXPECT_TRUE(h->Handle(base::backgroundContext(), rec).has_value());
  return out.contents();
}

// The names sit at -4, 0, 4 and 8, and the offset counts from the nearest name at or below the
// level: 7 is 4 + 3, so "WARN+3", and 100 is 8 + 92, so "ERROR+92". Below -4 there is no lower
// name, so -8 is counted down from DEBUG as "DEBUG-4".
TEST(LevelNameTest, NamedLevelsAndOffsets) {
  struct Case {
    base::Level level;
    const char* want;
  } cases[] = {
      {-8, "DEBUG-4"}, {-5, "DEBUG-1"}, {-4, "DEBUG"}, {-1, "DEBUG+3"}, {0, "INFO"},   {1, "INFO+1"},
      {3, "INFO+3"},   {4, "WARN"},     {7, "WARN+3"}, {8, "ERROR"},   {12, "ERROR+4"}, {100, "ERROR+92"},
  };
  for (const auto& c : cases) EXPECT_EQ(levelName(c.level), c.want) << c.level;
}

// The line is compared as text because parsing would hide what matters here: attribute order and
// the repeated key "name", which is written twice. The value of "big" is -(2^53 + 1), which a
// double can't hold, so a detour through floating point would change its last digit. The 90 s
// duration appears as 90000000000 nanoseconds.
TEST(JSONHandlerTest, RecordLayoutWithEveryAttributeKind) {
  ScopedTZ tz(kCEST);
  base::Error cause("connection refused");
  Record rec = record(base::kLevelError, "error",
                      {Attr("name", "web"), Attr("count", 3), Attr("big", int64_t{-9007199254740993}),
                       Attr("ok", true), Attr("off", false), Attr("poll_interval", std::chrono::nanoseconds(90s)),
                       Attr("err", base::wrap("ssl \"web\"", cause)), Attr("ratio", 0.25), Attr("name", "again")},
                      at(500'000'000));
  EXPECT_EQ(jsonLine(rec),
            R"({"time":"2024-05-01T10:20:30.5+02:00","level":"ERROR","msg":"error","name":"web","count":3,)"
            R"("big":-9007199254740993,"ok":true,"off":false,"poll_interval":90000000000,)"
            R"("err":"ssl \"web\": connection refused","ratio":0.25,"name":"again"})"
            "\n");
}

// Trailing zeros of the fraction are dropped, so 120'000'000 ns gives ".12" and 0 gives no
// fraction at all. POSIX zone rules count hours west of Greenwich as positive: "<-0330>3:30" is
// therefore -03:30, turning 08:20:30 into 04:50:30, and "<+0545>-5:45" turns it into 14:05:30.
TEST(JSONHandlerTest, TimeFractionAndZoneOffset) {
  struct Case {
    const char* tz;
    int64_t ns;
    const char* want;
  } cases[] = {
      {"UTC0", 0, "2024-05-01T08:20:30Z"},
      {"UTC0", 123'456'789, "2024-05-01T08:20:30.123456789Z"},
      {"UTC0", 100, "2024-05-01T08:20:30.0000001Z"},
      {"UTC0", 120'000'000, "2024-05-01T08:20:30.12Z"},
      {kCEST, 1, "2024-05-01T10:20:30.000000001+02:00"},
      {"<-0330>3:30", 0, "2024-05-01T04:50:30-03:30"},
      {"<+0545>-5:45", 0, "2024-05-01T14:05:30+05:45"},
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    std::string line = jsonLine(record(base::kLevelInfo, "m", {}, at(c.ns)));
    EXPECT_EQ(line, std::string(R"({"time":")") + c.want + R"(","level":"INFO","msg":"m"})" "\n") << c.tz;
  }
  // London in winter is at offset zero: "Z", not "+00:00".
  ScopedTZ tz("GMT0BST,M3.5.0/1,M10.5.0");
  using namespace std::chrono;
  // 15 January lies outside the rule's summer period, which runs from the last Sunday of March to
  // the last Sunday of October. The zone has a summer offset, yet "Z" must follow from the offset
  // in force at the record's time.
  auto winter = sys_days{year{2024} / January / 15} + 12h;
  EXPECT_EQ(jsonLine(record(base::kLevelInfo, "m", {}, winter)),
            R"({"time":"2024-01-15T12:00:00Z","level":"INFO","msg":"m"})" "\n");
}

TEST(JSONHandlerTest, StringEscaping) {
  ScopedTZ tz("UTC0");
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\x00\x01\x1f\b\f", 5), R"("\u0000\u0001\u001f\u0008\u000c")"},
      {"<a href=\"x\">&amp;</a>", R"("<a href=\"x\">&amp;</a>")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x92", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x92\""},
      {"\x7f", "\"\x7f\""},
      {"bad\xff\xfe end", R"("bad\ufffd\ufffd end")"},
      {"trunc\xe2\x82", R"("trunc\ufffd\ufffd")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    // The same escaping applies to the message, keys and text values.
    std::string line = jsonLine(record(base::kLevelInfo, c.in, {Attr(c.in, c.in)}));
    std::string prefix = R"({"time":"2024-05-01T08:20:30Z","level":"INFO","msg":)";
    EXPECT_EQ(line, prefix + c.want + "," + c.want + ":" + c.want + "}\n") << c.want;
  }
}

// Numbers use the fewest digits that read back as the same double, hence the long result for 0.1 +
// 0.2. Exponents appear below 1e-6 and from 1e21 up, so 1e20 is written in full. JSON has no NaN
// or infinity, so these become strings, and the accept check confirms that the line still parses.
TEST(JSONHandlerTest, NumbersAsJSON) {
  ScopedTZ tz("UTC0");
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {100.0, "100"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1.25e300, "-1.25e+300"},
      {std::nan(""), R"("NaN")"},
      {-std::numeric_limits<double>::infinity(), R"("-Inf")"},
  };
  for (const auto& c : cases) {
    std::string line = jsonLine(record(base::kLevelInfo, "m", {Attr("value", c.in)}));
    EXPECT_EQ(line, std::string(R"({"time":"2024-05-01T08:20:30Z","level":"INFO","msg":"m","value":)") + c.want +
                        "}\n")
        << c.want;
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  }
  // Durations are whole nanoseconds, negative ones included.
  EXPECT_EQ(jsonLine(record(base::kLevelInfo, "m", {Attr("d", std::chrono::nanoseconds(-1500))})),
            R"({"time":"2024-05-01T08:20:30Z","level":"INFO","msg":"m","d":-1500})" "\n");
}

// The fatal level is 12 and has no name of its own in records, so it is shown as ERROR (8) plus 4.
TEST(JSONHandlerTest, FatalLevelIsWrittenRelativeToError) {
  ScopedTZ tz("UTC0");
  EXPECT_EQ(jsonLine(record(base::kLevelFatal, "panic", {Attr("value", "boom")})),
            R"({"time":"2024-05-01T08:20:30Z","level":"ERROR+4","msg":"panic","value":"boom"})" "\n");
}

// The minimum is tested twice: by asking Enabled on both sides of INFO, and through a Logger,
// where the debug record must leave no trace. The search text ends in the closing brace, which
// shows that nothing follows the message when a record has no attributes.
TEST(JSONHandlerTest, MinimumLevel) {
  OutputFile out;
  auto h = NewJSONHandler(out.fd(), base::kLevelInfo);
  const auto& ctx = base::backgroundContext();
  EXPECT_FALSE(h->Enabled(ctx, base::kLevelDebug));
  EXPECT_FALSE(h->Enabled(ctx, base::kLevelInfo - 1));
  EXPECT_TRUE(h->Enabled(ctx, base::kLevelInfo));
  EXPECT_TRUE(h->Enabled(ctx, base::kLevelFatal));

  base::Logger logger(h);
  logger.Debug("no change (serial matches state)", {Attr("name", "web")});
  logger.Info("starting quorvalin");
  std::string got = out.contents();
  EXPECT_EQ(got.find("no change"), std::string::npos) << got;
  EXPECT_NE(got.find(R"("level":"INFO","msg":"starting quorvalin"})"), std::string::npos) << got;
  EXPECT_EQ(got.find("source"), std::string::npos) << got;
}

// Expected endings start right after the message and include the closing braces. Attributes added
// before a group stay outside it and later ones go inside, so the nested case ends in three
// braces: for "h", for "g" and for the record. A group that would stay empty is not written at
// all.
TEST(JSONHandlerTest, AttrsAndGroupsFromDerivedHandlers) {
  ScopedTZ tz("UTC0");
  const std::string head = R"({"time":"2024-05-01T08:20:30Z","level":"INFO","msg":"m")";
  struct Case {
    const char* name;
    std::function<std::shared_ptr<base::Handler>(std::shared_ptr<base::Handler>)> derive;
    std::vector<Attr> attrs;
    std::string want;
  } cases[] = {
      {"attrs before the record's", [](auto h) { return h->WithAttrs({Attr("a", 1), Attr("b", "x")}); },
       {Attr("c", true)}, R"(,"a":1,"b":"x","c":true})"},
      {"group holds the record's attrs", [](auto h) { return h->WithGroup("g"); }, {Attr("c", 3)},
       R"(,"g":{"c":3}})"},
      {"group without attrs is left out", [](auto h) { return h->WithGroup("g"); }, {}, "}"},
      {"nested groups",
       [](auto h) { return h->WithAttrs({Attr("a", 1)})->WithGroup("g")->WithAttrs({Attr("b", 2)})->WithGroup("h"); },
       {Attr("c", 3)}, R"(,"a":1,"g":{"b":2,"h":{"c":3}}})"},
      {"open group with attrs but none in the record",
       [](auto h) { return h->WithGroup("g")->WithAttrs({Attr("b", 2)}); }, {}, R"(,"g":{"b":2}})"},
      {"empty group name and empty attrs change nothing",
       [](auto h) { return h->WithGroup("")->WithAttrs({}); }, {Attr("c", 3)}, R"(,"c":3})"},
  };
  for (const auto& c : cases) {
    // The file is declared before the handler because the derived handlers write to its descriptor
    // without owning it.
    OutputFile out;
    auto h = c.derive(NewJSONHandler(out.fd(), base::kLevelInfo));
    ASSERT_TRUE(h->Handle(base::backgroundContext(), record(base::kLevelInfo, "m", c.attrs)).has_value());
    EXPECT_EQ(out.contents(), head + c.want + "\n") << c.name;
  }
}

TEST(JSONHandlerTest, WriteFailureIsReturned) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  // Reading end: writing to it fails with EBADF.
  auto h = NewJSONHandler(fds[0], base::kLevelInfo);
  auto st = h->Handle(base::backgroundContext(), record(base::kLevelInfo, "m"));
  ::close(fds[0]);
  // The result is checked after the descriptor is closed, since a failed ASSERT leaves the test at
  // once and would skip the close.
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "write: bad file descriptor");
}

// Lines far larger than a pipe's atomic write size, from several threads at
// once, must still arrive whole: the pipe splits such writes, so only the
// handler's lock keeps the lines apart.
TEST(JSONHandlerTest, ConcurrentLinesNeverInterleave) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  // The reader has to run while the writers do. They send over 3 MB (4 threads, 8 lines, 100000
  // payload bytes each), far more than a pipe buffers, so without a reader they would block for
  // good. Its loop ends at end of file, which comes only once the writing end is closed; that
  // close must therefore stand before the join, and received may be read only after it.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
  });
  constexpr int kThreads = 4, kLines = 8;
  {
    // The writers hold a reference to this logger, so they are joined before the block ends and
    // destroys it.
    base::Logger logger(NewJSONHandler(fds[1], base::kLevelInfo));
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&logger, t] {
        std::string payload(100000, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) logger.Info("line", {Attr("t", t), Attr("i", i), Attr("payload", payload)});
      });
    }
    for (auto& w : writers) w.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  // Holds the next line index expected from each thread. Threads may take turns in any order, but
  // the lines of one thread must arrive as 0, 1, 2 and so on, so this finds lost, repeated and
  // reordered lines. A torn line would make the parse throw.
  std::vector<int> next(kThreads, 0);
  size_t start = 0, lines = 0;
  while (start < received.size()) {
    size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    auto j = nlohmann::json::parse(received.substr(start, end - start));
    int t = j.at("t").get<int>();
    EXPECT_EQ(j.at("i").get<int>(), next[static_cast<size_t>(t)]++);
    EXPECT_EQ(j.at("payload").get<std::string>(), std::string(100000, static_cast<char>('a' + t)));
    start = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, size_t{kThreads * kLines});
}

// The text format shows exactly three fraction digits and cuts the rest off: 999'999'999 ns gives
// ".999" rather than rounding up to the next second, and 0 gives ".000". The second zone scope
// nests inside the first and is undone before it.
TEST(TextHandlerTest, FallbackRecordLine) {
  ScopedTZ tz(kCEST);
  Record rec = record(base::kLevelError, "failed to init sentry (continuing without sentry)",
                      {Attr("err", base::Error("sentry: invalid DSN: missing public key"))}, at(999'999'999));
  EXPECT_EQ(textLine(rec),
            "time=2024-05-01T10:20:30.999+02:00 level=ERROR msg=\"failed to init sentry (continuing without "
            "sentry)\" err=\"sentry: invalid DSN: missing public key\"\n");

  ScopedTZ utc("UTC0");
  EXPECT_EQ(textLine(record(base::kLevelInfo, "ok", {}, at(0))), "time=2024-05-01T08:20:30.000Z level=INFO msg=ok\n");
}

TEST(TextHandlerTest, QuotingOfValues) {
  ScopedTZ tz("UTC0");
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"k=v", R"("k=v")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"tab\there", R"("tab\there")"},
      {"line\n", R"("line\n")"},
      {"del\x7f", R"("del\x7f")"},
      {"back\\slash", "back\\slash"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},
      {"bad\xff", R"("bad\xff")"},
      {"https://h/x?a&b<c>", "https://h/x?a&b<c>"},
  };
  for (const auto& c : cases) {
    std::string line = textLine(record(base::kLevelInfo, "m", {Attr("v", c.in)}));
    EXPECT_EQ(line, "time=2024-05-01T08:20:30.000Z level=INFO msg=m v=" + c.want + "\n") << c.want;
  }
  // Keys follow the same rule.
  EXPECT_EQ(textLine(record(base::kLevelInfo, "m", {Attr("a key", 1)})),
            "time=2024-05-01T08:20:30.000Z level=INFO msg=m \"a key\"=1\n");
}

// Floating-point text differs from JSON: the exponent has at least two digits and is in use at 1e6
// already. Durations are written in units instead of nanoseconds. Below a second a single unit is
// chosen (1500 ns is 1.5 microseconds); from a minute up the smaller units stay even when zero, so
// one hour is "1h0m0s".
TEST(TextHandlerTest, OtherValueKinds) {
  ScopedTZ tz("UTC0");
  struct Case {
    Attr attr;
    const char* want;
  } cases[] = {
      {Attr("v", -42), "-42"},
      {Attr("v", true), "true"},
      {Attr("v", 0.25), "0.25"},
      {Attr("v", 1e6), "1e+06"},
      {Attr("v", base::Error("exit status 1")), R"("exit status 1")"},
      {Attr("v", base::Error("EOF")), "EOF"},
      {Attr("v", std::chrono::nanoseconds(0)), "0s"},
      {Attr("v", std::chrono::nanoseconds(999)), "999ns"},
      {Attr("v", std::chrono::nanoseconds(1500)), "1.5\xc2\xb5s"},
      {Attr("v", std::chrono::nanoseconds(300ms)), "300ms"},
      {Attr("v", std::chrono::nanoseconds(90s)), "1m30s"},
      {Attr("v", std::chrono::nanoseconds(2h + 45min + 10500ms)), "2h45m10.5s"},
      {Attr("v", std::chrono::nanoseconds(1h)), "1h0m0s"},
      {Attr("v", std::chrono::nanoseconds(-5s)), "-5s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textLine(record(base::kLevelInfo, "m", {c.attr})),
              std::string("time=2024-05-01T08:20:30.000Z level=INFO msg=m v=") + c.want + "\n")
        << c.want;
  }
}

// The text format has no nesting, so a group becomes a prefix of the keys added after it. "a" was
// added before the group opened and stays bare, while the record's "b" becomes "g.b".
TEST(TextHandlerTest, GroupsPrefixKeysAndMinimumLevel) {
  ScopedTZ tz("UTC0");
  OutputFile out;
  auto h = NewTextHandler(out.fd(), base::kLevelInfo)->WithAttrs({Attr("a", 1)})->WithGroup("g");
  EXPECT_FALSE(h->Enabled(base::backgroundContext(), base::kLevelDebug));
  ASSERT_TRUE(h->Handle(base::backgroundContext(), record(base::kLevelWarn, "m", {Attr("b", 2)})).has_value());
  EXPECT_EQ(out.contents(), "time=2024-05-01T08:20:30.000Z level=WARN msg=m a=1 g.b=2\n");
}

// ---- multiHandler ----

class MultiHandlerTest : public ::testing::Test {
 protected:
  // The order of these members matters: the files must exist before the handlers take their
  // descriptors, and as members are destroyed in reverse, the handlers go before the files are
  // closed.
  ScopedTZ tz_{"UTC0"};
  OutputFile infoOut_, errorOut_;
  std::shared_ptr<base::Handler> info_ = NewJSONHandler(infoOut_.fd(), base::kLevelInfo);
  std::shared_ptr<base::Handler> error_ = NewJSONHandler(errorOut_.fd(), base::kLevelError);
};

// error_ comes first on purpose, so accepting INFO depends on asking the second child after the
// first has refused. With no children nothing is accepted, not even the fatal level.
TEST_F(MultiHandlerTest, EnabledWhenAnyChildAccepts) {
  multiHandler m({error_, info_});
  const auto& ctx = base::backgroundContext();
  EXPECT_FALSE(m.Enabled(ctx, base::kLevelDebug));
  EXPECT_TRUE(m.Enabled(ctx, base::kLevelInfo));
  EXPECT_TRUE(m.Enabled(ctx, base::kLevelError));
  EXPECT_FALSE(multiHandler({}).Enabled(ctx, base::kLevelFatal));
}

// The file of the ERROR handler must hold a single line: the warning passes the multiHandler
// because info_ takes it, but the level is asked again for each child before the record is handed
// on.
TEST_F(MultiHandlerTest, EachChildGetsTheLevelsItAccepts) {
  base::Logger logger(std::make_shared<multiHandler>(std::vector{info_, error_}));
  logger.Debug("d");
  logger.Warn("w");
  logger.Error("e", {Attr("err", base::Error("boom"))});
  std::string info = infoOut_.contents(), error = errorOut_.contents();
  EXPECT_EQ(info.find(R"("msg":"d")"), std::string::npos);
  EXPECT_NE(info.find(R"("level":"WARN","msg":"w"})"), std::string::npos) << info;
  EXPECT_NE(info.find(R"("level":"ERROR","msg":"e","err":"boom"})"), std::string::npos) << info;
  EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
  EXPECT_NE(error.find(R"("level":"ERROR","msg":"e","err":"boom"})"), std::string::npos) << error;
}

TEST_F(MultiHandlerTest, FailingChildStopsNeitherOthersNorCaller) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  auto broken = NewJSONHandler(fds[0], base::kLevelInfo);  // writes fail with EBADF
  // The failing child stands first. If its error ended the loop, info_ would get nothing and the
  // last check would fail.
  multiHandler m({broken, info_});
  auto st = m.Handle(base::backgroundContext(), record(base::kLevelInfo, "still here"));
  ::close(fds[0]);
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(infoOut_.contents(), R"({"time":"2024-05-01T08:20:30Z","level":"INFO","msg":"still here"})" "\n");
}

TEST_F(MultiHandlerTest, AttrsAndGroupsReachEveryChildInOrder) {
  multiHandler m({info_, error_});
  auto derived = m.WithAttrs({Attr("name", "web")})->WithGroup("g");
  // The derived handler is known only by its base type; the cast shows that it is still a
  // multiHandler, with one derived child for each original and not a single merged handler.
  auto* dm = dynamic_cast<multiHandler*>(derived.get());
  ASSERT_NE(dm, nullptr);
  ASSERT_EQ(dm->handlers().size(), 2u);
  // Order is kept: the first child still only writes to the INFO file.
  EXPECT_TRUE(dm->handlers()[0]->Enabled(base::backgroundContext(), base::kLevelInfo));
  EXPECT_FALSE(dm->handlers()[1]->Enabled(base::backgroundContext(), base::kLevelInfo));
  ASSERT_TRUE(derived->Handle(base::backgroundContext(), record(base::kLevelError, "e", {Attr("id", "x")})).has_value());
  const std::string want = R"({"time":"2024-05-01T08:20:30Z","level":"ERROR","msg":"e","name":"web","g":{"id":"x"}})" "\n";
  EXPECT_EQ(infoOut_.contents(), want);
  EXPECT_EQ(errorOut_.contents(), want);
}

// ---- the process logger ----

// Points a standard descriptor at a temporary file for the life of the scope.
class Redirect {
 public:
  // Flushing first sends text already buffered by stdio to the real target instead of the file.
  // The old target is kept as a duplicate for the destructor. file_ is declared last but is still
  // built before this body runs, so its descriptor can be used here.
  explicit Redirect(int target) : target_(target) {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_ = ::dup(target_);
    ::dup2(file_.fd(), target_);
  }
  // The flush must come before the switch back, or stdio text buffered during the scope would end
  // up on the real descriptor. file_ is closed only after this body, when target_ no longer points
  // to it.
  ~Redirect() {
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_, target_);
    ::close(saved_);
  }
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;

  // Shows what has reached the descriptor; text still in stdio buffers is missing. The handlers
  // call write directly, so their lines are there as soon as the log call returns.
  std::string contents() const { return file_.contents(); }

 private:
  int target_;
  int saved_ = -1;
  OutputFile file_;
};

// Parsing runs with exceptions off: a malformed line becomes a discarded value and still counts,
// so the callers' checks on the number of lines also notice stray output. A last line without a
// line end is taken up to the end of the text.
std::vector<nlohmann::json> jsonLines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    lines.push_back(nlohmann::json::parse(out.substr(start, end - start), nullptr, false));
    start = end + 1;
  }
  return lines;
}

config::Config configFor(const std::string& dsn, std::optional<bool> logs) {
  config::Config cfg;
  cfg.Sentry.DSN = dsn;
  cfg.Sentry.Release = std::string(base::kVersion);
  cfg.Sentry.Environment = "production";
  cfg.Sentry.Logs = logs;
  cfg.Sentry.SyncTransport = true;
  return cfg;
}

// A DSN whose port nothing listens on: binding a client needs no service, and
// sending to it fails at once with "connection refused".
std::string deadDSN() {
  return "http://public@127.0.0.1:" + std::to_string(netutil::closedLoopbackPort()) + "/42";
}

// New looks at the client bound to the current hub, which outlives a single test. Closing it
// before and after keeps a client bound elsewhere from changing the number of handlers here, and
// the other way round.
class NewTest : public ::testing::Test {
 protected:
  void SetUp() override { sentry::CurrentHub().Close(); }
  void TearDown() override { sentry::CurrentHub().Close(); }
};

// A count of 1 means standard output alone, 2 means that the log bridge was added. The row without
// a client leaves forward at true, so there New itself has to notice that nothing is bound.
TEST_F(NewTest, ForwardingOnlyWhenConfiguredAndBound) {
  struct Case {
    const char* name;
    bool dsn;
    std::optional<bool> logs;
    bool bind;
    size_t want;
  } cases[] = {
      {"everything in place", true, true, true, 2},
      {"logs off", true, false, true, 1},
      {"logs absent: the configuration's default, on", true, std::nullopt, true, 2},
      {"no dsn", false, true, true, 1},
      {"no client bound", true, true, false, 1},
  };
  const std::string dsn = deadDSN();
  for (const auto& c : cases) {
    // Unbinds the client of the previous row. The last row binds none and would otherwise find an
    // old one and count 2.
    sentry::CurrentHub().Close();
    bool forward = true;
    if (c.bind) {
      auto st = reporting::Init(configFor(c.dsn ? dsn : "", c.logs));
      ASSERT_TRUE(st.has_value()) << st.error().text();
      forward = st->forwardLogs;
    }
    auto logger = New({.forwardToReporting = forward});
    auto* m = dynamic_cast<multiHandler*>(logger->handler().get());
    ASSERT_NE(m, nullptr) << c.name;
    EXPECT_EQ(m->handlers().size(), c.want) << c.name;
  }
}

// Records go to standard output and, by level, to the receiver: INFO and WARN
// as log entries, ERROR and fatal as events, DEBUG nowhere. What is forwarded
// is exactly the record's texts, and the DSN's secret never leaves in a body.
TEST_F(NewTest, RecordsReachStandardOutputAndReceiverByLevel) {
  auto started = sentryrecv::SentryReceiver::Start();
  ASSERT_TRUE(started.has_value()) << started.error().text();
  auto& recv = *started;
  const std::string secret = "dsn-secret-0xC0FFEE";
  const std::string dsn = "http://public:" + secret + "@127.0.0.1:" + std::to_string(recv->Port()) + "/42";
  // Init has to come before New, which decides on the bridge once, from the client bound when it
  // is called.
  auto shutdown = reporting::Init(configFor(dsn, true));
  ASSERT_TRUE(shutdown.has_value()) << shutdown.error().text();
  const std::string errText = "ssl \"web\": GET https://certs.example/api/v1/cert/web: status=503 body=\"<html>\"";

  std::string out, err;
  {
    // Both outputs are copied to strings inside the block, and the checks follow after it. The
    // test framework reports on standard output, so a failure inside the block would be written
    // into the temporary file. The shutdown call is inside too, so anything it printed would show
    // up in out or err.
    Redirect stdoutTo(STDOUT_FILENO), stderrTo(STDERR_FILENO);
    auto logger = New({.forwardToReporting = true});
    logger->Debug("no change (serial matches state)", {Attr("name", "web")});
    logger->Info("starting quorvalin", {Attr("state_file", "/var/lib/quorvalin/state.json")});
    logger->Warn("careful", {Attr("n", 3)});
    logger->Error("error", {Attr("err", base::Error(errText)), Attr("name", "web"), Attr("id", "w-1")});
    logger->Log(base::kLevelFatal, "panic", {Attr("value", "boom")});
    shutdown->shutdown();
    out = stdoutTo.contents();
    err = stderrTo.contents();
  }
  EXPECT_EQ(err, "");

  auto lines = jsonLines(out);
  // Five calls give four lines, as the debug record is below INFO. Index 2 is therefore the error
  // record.
  ASSERT_EQ(lines.size(), 4u) << out;
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& l : lines) got.emplace_back(l.value("level", ""), l.value("msg", ""));
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"INFO", "starting quorvalin"}, {"WARN", "careful"}, {"ERROR", "error"}, {"ERROR+4", "panic"}}));
  EXPECT_EQ(lines[2].value("err", ""), errText);

  auto logs = recv->Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0]["body"], "starting quorvalin");
  EXPECT_EQ(logs[0]["level"], "info");
  EXPECT_EQ(logs[0]["attributes"]["state_file"]["value"], "/var/lib/quorvalin/state.json");
  EXPECT_EQ(logs[1]["body"], "careful");
  EXPECT_EQ(logs[1]["level"], "warn");

  // The four records split evenly, two as logs and two as events. In an event the "err" attribute
  // becomes the exception value and the others go under "extra", whereas a log entry keeps its own
  // under "attributes".
  auto events = recv->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["level"], "error");
  EXPECT_EQ(events[0]["message"], "error");
  EXPECT_EQ(events[0]["exception"]["values"].at(0)["value"], errText);
  EXPECT_EQ(events[0]["extra"]["name"], "web");
  EXPECT_EQ(events[0]["extra"]["id"], "w-1");
  EXPECT_EQ(events[1]["level"], "fatal");
  EXPECT_EQ(events[1]["message"], "panic");
  EXPECT_EQ(events[1]["extra"]["value"], "boom");

  for (const auto& env : recv->Envelopes()) {
    EXPECT_EQ(env.Body.find("no change"), std::string::npos) << "DEBUG forwarded";
    EXPECT_EQ(env.Body.find(secret), std::string::npos) << env.Body;
  }
}

TEST_F(NewTest, StandardOutputUnaffectedWhenReceiverIsDown) {
  const std::string dsn = deadDSN();
  auto shutdown = reporting::Init(configFor(dsn, true));
  ASSERT_TRUE(shutdown.has_value()) << shutdown.error().text();

  std::string out;
  {
    Redirect stdoutTo(STDOUT_FILENO);
    auto logger = New({.forwardToReporting = true});
    // Makes sure the bridge is in place. Without it the test would pass even if nothing were
    // forwarded, and say nothing about a receiver that is down.
    ASSERT_EQ(dynamic_cast<multiHandler*>(logger->handler().get())->handlers().size(), 2u);
    logger->Info("agent started");
    logger->Error("error", {Attr("err", base::Error("connection refused"))});
    logger->Info("agent stopped");
    shutdown->shutdown();
    out = stdoutTo.contents();
  }
  auto lines = jsonLines(out);
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_EQ(lines[0]["msg"], "agent started");
  EXPECT_EQ(lines[1]["err"], "connection refused");
  EXPECT_EQ(lines[2]["msg"], "agent stopped");
}

}  // namespace
}  // namespace quorvalin::logging

namespace quorvalin::logging {
namespace {

// ---- journal priorities ----

// Sets JOURNAL_STREAM for the life of a scope (nullptr: unset) and restores it.
class ScopedJournalStream {
 public:
  // Keeps the earlier value, or the fact that there was none, in saved_. setenv stores its own
  // copy, so value need not outlive this call.
  explicit ScopedJournalStream(const char* value) {
    if (const char* old = std::getenv("JOURNAL_STREAM")) saved_ = old;
    if (value != nullptr) {
      ::setenv("JOURNAL_STREAM", value, 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
  }
  ~ScopedJournalStream() {
    if (saved_) {
      ::setenv("JOURNAL_STREAM", saved_->c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
  }
  ScopedJournalStream(const ScopedJournalStream&) = delete;
  ScopedJournalStream& operator=(const ScopedJournalStream&) = delete;

 private:
  std::optional<std::string> saved_;
};

// "DEVICE:INODE" of a descriptor, shifted by the given amounts.
std::string streamOf(int fd, long devDelta = 0, long inoDelta = 0) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  // Adding 1 to one of the numbers gives a well-formed value that names another file, so a
  // mismatch is tested apart from bad syntax.
  return std::to_string(static_cast<long long>(st.st_dev) + devDelta) + ":" +
         std::to_string(static_cast<long long>(st.st_ino) + inoDelta);
}

TEST(JournalTest, PrefixPerLevelAndTheSameJSON) {
  ScopedTZ tz("UTC0");
  // The levels lie on both sides of each boundary: one below INFO is still "<7>", INFO+1 stays
  // "<6>", and ERROR-1 stays "<4>". A level without a name takes the priority of the nearest name
  // below it.
  const std::vector<std::pair<base::Level, std::string>> cases = {
      {base::kLevelDebug - 2, "<7>"}, {base::kLevelDebug, "<7>"}, {base::kLevelInfo - 1, "<7>"},
      {base::kLevelInfo, "<6>"},      {base::kLevelInfo + 1, "<6>"}, {base::kLevelWarn, "<4>"},
      {base::kLevelError - 1, "<4>"}, {base::kLevelError, "<3>"},    {base::kLevelFatal, "<3>"},
  };
  for (const auto& [level, prefix] : cases) {
    Record rec = record(level, "m", {Attr("err", base::Error("x"))});
    OutputFile out;
    auto h = NewJSONHandler(out.fd(), base::kLevelDebug - 10, true);
    ASSERT_TRUE(h->Handle(base::backgroundContext(), rec).has_value());
    // jsonLine uses a minimum of DEBUG, yet the first case is two below that. The comparison
    // therefore needs Handle to write whatever it is given: filtering by level belongs to Enabled,
    // which callers ask first.
    EXPECT_EQ(out.contents(), prefix + jsonLine(rec)) << level;
  }
}

TEST(JournalTest, StreamMatchesOnlyItsOwnDeviceAndInode) {
  OutputFile file;
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const std::string self = streamOf(file.fd());
  struct Case {
    std::string label;
    int fd;
    std::optional<std::string> value;
    bool want;
  };
  // The malformed values contain the right numbers, so a lenient parser that ignores trailing text
  // or takes a sign would wrongly say yes. A missing value is passed as a null pointer, which is a
  // different case from an empty text. Descriptor 999 is assumed not to be open, so that fstat
  // fails on it.
  const std::vector<Case> cases = {
      {"matching file", file.fd(), self, true},
      {"unset", file.fd(), std::nullopt, false},
      {"other inode", file.fd(), streamOf(file.fd(), 0, 1), false},
      {"other device", file.fd(), streamOf(file.fd(), 1, 0), false},
      {"a pipe under a file's stream", pipeFds[1], self, false},
      {"empty", file.fd(), "", false},
      {"no colon", file.fd(), self.substr(0, self.find(':')), false},
      {"trailing text", file.fd(), self + "x", false},
      {"extra field", file.fd(), self + ":1", false},
      {"signed", file.fd(), "+" + self, false},
      {"closed descriptor", 999, self, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StreamIsJournal(c.fd, c.value ? c.value->c_str() : nullptr), c.want) << c.label;
  }
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

// A line end closes a line and does not begin another: "a\nb\nc\n" gets three prefixes, with none
// after the last line end. An empty line in the middle gets its own.
TEST(JournalTest, EveryLineOfAMessageGetsThePrefix) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"one\n", "<3>one\n"},
      {"no line end", "<3>no line end"},
      {"a\nb\nc\n", "<3>a\n<3>b\n<3>c\n"},
      {"panic: x\n\ntype: y\n", "<3>panic: x\n<3>\n<3>type: y\n"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(PrefixLines(text, "<3>"), want) << text;
}

TEST(JournalTest, TextHandlerTakesThePrefixToo) {
  ScopedTZ tz("UTC0");
  Record rec = record(base::kLevelError, "failed to init sentry (continuing without sentry)",
                      {Attr("err", base::Error("bad dsn"))});
  OutputFile plain;
  OutputFile journal;
  ASSERT_TRUE(NewTextHandler(plain.fd(), base::kLevelInfo)->Handle(base::backgroundContext(), rec).has_value());
  ASSERT_TRUE(
      NewTextHandler(journal.fd(), base::kLevelInfo, true)->Handle(base::backgroundContext(), rec).has_value());
  EXPECT_EQ(journal.contents(), "<3>" + plain.contents());
  // The comparison above would also hold if both outputs carried one prefix too many; this check
  // settles that the plain line starts with its time.
  EXPECT_EQ(plain.contents().rfind("time=", 0), 0u) << plain.contents();
}

TEST_F(NewTest, PrefixesOnlyWhenStandardOutputIsTheNamedStream) {
  ScopedTZ tz("UTC0");
  for (bool matching : {true, false}) {
    std::string out;
    {
      Redirect stdoutTo(STDOUT_FILENO);
      // The order of these steps matters. The stream is read from descriptor 1 after the redirect,
      // so it names the temporary file, and the variable is set before New, which compares the two
      // just once. In the second round the inode is one too high and must not match.
      ScopedJournalStream env(streamOf(STDOUT_FILENO, 0, matching ? 0 : 1).c_str());
      auto logger = New({});
      logger->Info("starting quorvalin");
      logger->Error("error", {Attr("err", base::Error("boom"))});
      out = stdoutTo.contents();
    }
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 2u) << out;
    // Cuts the line at its first brace, leaving the JSON without whatever stands before it. These
    // records carry the current time, so no literal line can be given; comparing the line with its
    // own JSON shows whether the prefix is there or nothing is.
    const std::string info = lines[0].substr(lines[0].find('{'));
    const std::string error = lines[1].substr(lines[1].find('{'));
    if (matching) {
      EXPECT_EQ(lines[0], "<6>" + info);
      EXPECT_EQ(lines[1], "<3>" + error);
    } else {
      EXPECT_EQ(lines[0], info);
      EXPECT_EQ(lines[1], error);
    }
    EXPECT_EQ(nlohmann::json::parse(error)["err"], "boom");
  }
}

}  // namespace
}  // namespace quorvalin::logging
