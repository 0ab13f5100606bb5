/*
 * Exercises the notify code against real AF_UNIX datagram sockets and checks the exact texts it
 * builds. The environment tests change process-wide variables through a scope object, so they rely
 * on nothing else in the process reading or writing them meanwhile. The delivery tests point a
 * Notifier at a listener's address, send, then drain the listener and compare. Where system calls
 * must be counted or made to fail, the replaceable openSocket and sendTo are swapped before the
 * first Send that should reach them. The remaining tests compare formatted lines with literal
 * text, or bracket a clock reading between two others.
 */
#include "internal/notify/notify.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>

#include "internal/base/replace.h"
#include "internal/testing/notifyrecv/notifyrecv.h"

namespace quorvalin::notify {
namespace {

using namespace std::chrono_literals;

// Sets or removes environment variables for a scope and puts back what was there.
class EnvScope {
 public:
  // Records the old state before changing anything, and copies the value into a string because
  // setenv or unsetenv may invalidate the pointer getenv returned. A null value removes the
  // variable.
  void set(const char* name, const char* value) {
    const char* old = ::getenv(name);
    saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvScope() {
    // Undone newest first: if a name was set twice, its oldest saved value is put back last and
    // wins.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had) {
        ::setenv(it->name.c_str(), it->value.c_str(), 1);
      } else {
        ::unsetenv(it->name.c_str());
      }
    }
  }

 private:
  struct Saved {
    std::string name;
    // Tells a variable that was unset from one that was set to an empty string; value is "" in
    // both cases.
    bool had;
    std::string value;
  };
  std::vector<Saved> saved_;
};

// In the three inputs a null pointer means the variable is unset, while "" means it is set but
// empty. ReadEnvironment must treat both alike for the socket and the watchdog interval.
struct EnvCase {
  std::string label;
  const char* socket;
  const char* usec;
  const char* pid;  // "self" for this process's id
  std::string wantSocket;
  std::chrono::microseconds wantWatchdog;
};

TEST(ReadEnvironment, Table) {
  const std::string self = std::to_string(::getpid());
  const std::vector<EnvCase> cases = {
      {"nothing set", nullptr, nullptr, nullptr, "", 0us},
      {"watchdog without a socket", nullptr, "30000000", nullptr, "", 0us},
      {"empty socket", "", "30000000", nullptr, "", 0us},
      {"socket only", "/run/n", nullptr, nullptr, "/run/n", 0us},
      {"abstract socket", "@n", nullptr, nullptr, "@n", 0us},
      {"watchdog without pid", "/run/n", "30000000", nullptr, "/run/n", 30s},
      {"watchdog for this process", "/run/n", "1500", "self", "/run/n", 1500us},
      {"watchdog of another process", "/run/n", "1500", "1", "/run/n", 0us},
      {"watchdog pid not a number", "/run/n", "1500", "x1", "/run/n", 0us},
      {"watchdog zero", "/run/n", "0", nullptr, "/run/n", 0us},
      {"watchdog not a number", "/run/n", "30s", nullptr, "/run/n", 0us},
      {"watchdog negative", "/run/n", "-5", nullptr, "/run/n", 0us},
      {"watchdog empty", "/run/n", "", nullptr, "/run/n", 0us},
      {"watchdog overflowing", "/run/n", "99999999999999999999999", nullptr, "/run/n", 0us},
  };
  for (const EnvCase& c : cases) {
    // Declared inside the loop, so each case's variables are restored before the next case starts.
    // All three are set every time, which also keeps out values inherited from whatever started
    // the test.
    EnvScope env;
    env.set("NOTIFY_SOCKET", c.socket);
    env.set("WATCHDOG_USEC", c.usec);
    env.set("WATCHDOG_PID", c.pid != nullptr && std::string(c.pid) == "self" ? self.c_str() : c.pid);
    Environment got = ReadEnvironment();
    EXPECT_EQ(got.socket, c.wantSocket) << c.label;
    EXPECT_EQ(got.watchdog, c.wantWatchdog) << c.label;
  }
}

// Both address forms matter because Send computes their lengths differently: a path counts its
// terminating NUL, an abstract name does not. A wrong length for an abstract name would address a
// different socket.
TEST(Notifier, DeliversEachMessageToPathAndAbstractSockets) {
  for (bool abstract : {false, true}) {
    notifyrecv::Listener listener(abstract);
    Notifier n({.socket = listener.address()});
    ASSERT_TRUE(n.enabled());
    ASSERT_TRUE(n.Send("READY=1"));
    ASSERT_TRUE(n.Send("STATUS=polled 1 entry at 09:00:01Z: 0 updated, 0 failed"));
    ASSERT_TRUE(n.Send("WATCHDOG=1"));
    EXPECT_EQ(listener.Drain(200ms),
              (std::vector<std::string>{"READY=1", "STATUS=polled 1 entry at 09:00:01Z: 0 updated, 0 failed",
                                        "WATCHDOG=1"}))
        << listener.address();
  }
}

// Counts the socket and sendto calls a notifier makes, passing them on.
struct CallCount {
  int sockets = 0;
  int sends = 0;
};

TEST(Notifier, OpensOneSocketForAllMessages) {
  notifyrecv::Listener listener;
  CallCount calls;
  // The replacements count and then make the real call, so the drain at the end can also prove
  // that the five messages arrived.
  base::Replace s(openSocket, [&](int d, int t, int p) {
    ++calls.sockets;
    return ::socket(d, t, p);
  });
  base::Replace t(sendTo, [&](int fd, const void* b, size_t l, int f, const sockaddr* a, socklen_t al) {
    ++calls.sends;
    return ::sendto(fd, b, l, f, a, al);
  });
  Notifier n({.socket = listener.address()});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(n.Send("WATCHDOG=1"));
  // The first Send fills fd_; the other four find it set and skip openSocket.
  EXPECT_EQ(calls.sockets, 1);
  EXPECT_EQ(calls.sends, 5);
  EXPECT_EQ(listener.Drain(200ms).size(), 5u);
}

TEST(Notifier, InertWithoutSocketMakesNoCall) {
  EnvScope env;
  env.set("NOTIFY_SOCKET", nullptr);
  // A valid interval without a socket: ReadEnvironment returns before looking at it, and the
  // notifier must stay inert.
  env.set("WATCHDOG_USEC", "1000000");
  CallCount calls;
  // Returning -1 makes a stray call show up twice, in the counter and as a failed Send.
  base::Replace s(openSocket, [&](int, int, int) {
    ++calls.sockets;
    return -1;
  });
  base::Replace t(sendTo, [&](int, const void*, size_t, int, const sockaddr*, socklen_t) -> ssize_t {
    ++calls.sends;
    return -1;
  });
  Notifier n(ReadEnvironment());
  EXPECT_FALSE(n.enabled());
  EXPECT_TRUE(n.Send("READY=1"));
  EXPECT_TRUE(n.Send("STOPPING=1"));
  EXPECT_EQ(calls.sockets, 0);
  EXPECT_EQ(calls.sends, 0);
}

TEST(Notifier, Errors) {
  tempdir::TempDir dir;
  const std::string gone = dir / "gone";
  // The name passes the address check, so the failure comes from the real sendto, on a path where
  // nothing exists.
  Notifier missing({.socket = gone});
  auto st = missing.Send("READY=1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "sendto " + gone + ": no such file or directory");

  Notifier relative({.socket = "run/notify"});
  st = relative.Send("READY=1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "notify socket \"run/notify\": not an absolute path or abstract address");

  // 201 characters do not fit sun_path, so Send must refuse before copying the name into it. Only
  // the 14 characters of "notify socket " are compared, as the long quoted name follows.
  Notifier tooLong({.socket = "/" + std::string(200, 'x')});
  st = tooLong.Send("READY=1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().substr(0, 14), "notify socket ");

  // Replaced only now because the missing-path case above needs a real socket. The lambda sets
  // errno itself, since Send builds its message from errno after a negative result.
  base::Replace s(openSocket, [](int, int, int) {
    errno = EMFILE;
    return -1;
  });
  notifyrecv::Listener listener;
  Notifier noFd({.socket = listener.address()});
  st = noFd.Send("READY=1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "socket: too many open files");
}

TEST(Notifier, AReceiverThatDoesNotReadNeverBlocksTheSender) {
  notifyrecv::Listener listener;  // never read until the end
  Notifier n({.socket = listener.address()});
  std::optional<base::Error> lost;
  // The bound ends the test if the queue never fills. Without MSG_DONTWAIT in Send, the loop would
  // hang on the full queue instead of getting an error.
  for (int i = 0; i < 100000 && !lost; ++i) {
    if (auto st = n.Send("WATCHDOG=1"); !st) lost = st.error();
  }
  ASSERT_TRUE(lost.has_value()) << "the queue never filled";
  EXPECT_EQ(lost->text(), "sendto " + listener.address() + ": resource temporarily unavailable");
  // Only the message that found the queue full is lost; those queued earlier can still be read.
  EXPECT_FALSE(listener.Drain(50ms).empty());
}

// The offset is plain seconds from midnight: utc(9, 5, 1) adds 32400 + 300 + 1 = 32701.
std::chrono::system_clock::time_point utc(int h, int m, int s) {
  // 2024-05-01 in UTC, whatever the local zone.
  return std::chrono::system_clock::from_time_t(1714521600 + h * 3600 + m * 60 + s);
}

TEST(StatusLine, Table) {
  struct Case {
    PollCounts counts;
    std::chrono::system_clock::time_point at;
    std::optional<std::chrono::system_clock::time_point> next;
    std::string want;
  };
  // The second case polls across midnight, and the line shows the time of day without a date. The
  // third expects 999 ms to be dropped, not rounded up to 00:00:01Z, and the "next poll" part to
  // be absent.
  const std::vector<Case> cases = {
      {{12, 1, 0}, utc(9, 0, 1), utc(9, 5, 1), "polled 12 entries at 09:00:01Z: 1 updated, 0 failed; next poll at 09:05:01Z"},
      {{1, 0, 1}, utc(23, 59, 59), utc(0, 4, 59) + std::chrono::hours(24),
       "polled 1 entry at 23:59:59Z: 0 updated, 1 failed; next poll at 00:04:59Z"},
      {{0, 0, 0}, utc(0, 0, 0) + 999ms, std::nullopt, "polled 0 entries at 00:00:00Z: 0 updated, 0 failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusLine(c.counts, c.at, c.next), c.want);
}

TEST(ReloadFailedLine, OneLineWithTheLastPoll) {
  struct Case {
    std::string err;
    std::string pollLine;
    std::string want;
  };
  // In "a\n\nb\n" the two adjacent line ends yield one "; ", written only when "b" follows, so the
  // final line end adds nothing. A carriage return becomes a space, hence the trailing one in the
  // second case.
  const std::vector<Case> cases = {
      {"EOF", "polled 1 entry at 09:00:01Z: 1 updated, 0 failed; next poll at 10:00:01Z",
       "reload failed: EOF; polled 1 entry at 09:00:01Z: 1 updated, 0 failed; next poll at 10:00:01Z"},
      // A combined error's lines would start new assignments of the message.
      {"server.base_url is required\nssl[0].name is required\r", "",
       "reload failed: server.base_url is required; ssl[0].name is required "},
      {"a\n\nb\n", "", "reload failed: a; b"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReloadFailedLine(c.err, c.pollLine), c.want);
}

TEST(ReloadingMessage, CarriesTheMonotonicClock) {
  struct timespec before {};
  ::clock_gettime(CLOCK_MONOTONIC, &before);
  const std::string msg = ReloadingMessage();
  struct timespec after {};
  ::clock_gettime(CLOCK_MONOTONIC, &after);
  const std::string prefix = "RELOADING=1\nMONOTONIC_USEC=";
  ASSERT_TRUE(msg.starts_with(prefix)) << msg;
  const uint64_t usec = std::stoull(msg.substr(prefix.size()));
  // Both bounds cut nanoseconds to microseconds just as ReloadingMessage does, so they hold even
  // when all three readings fall in the same microsecond.
  EXPECT_GE(usec, static_cast<uint64_t>(before.tv_sec) * 1000000u + static_cast<uint64_t>(before.tv_nsec) / 1000u);
  EXPECT_LE(usec, static_cast<uint64_t>(after.tv_sec) * 1000000u + static_cast<uint64_t>(after.tv_nsec) / 1000u);
  // stoull stops quietly at the first non-digit, so this check is what rules out trailing text.
  EXPECT_EQ(msg.find_first_not_of("0123456789", prefix.size()), std::string::npos) << msg;
}

}  // namespace
}  // namespace quorvalin::notify
