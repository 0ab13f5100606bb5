#include "internal/agent/splay.h"

#include <array>
#include <functional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "internal/base/replace.h"

namespace quorvalin::agent {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::string_view kMachineID = "4f1c2a9e8b7d4c6a9e0f1b2c3d4e5f60";
constexpr std::string_view kStatePath = "/var/lib/quorvalin/state.json";

TEST(PollPhaseTest, IsStableAndInRange) {
  const nanoseconds splay = std::chrono::minutes(5);
  const nanoseconds phase = pollPhase(kMachineID, kStatePath, splay);
  EXPECT_EQ(pollPhase(kMachineID, kStatePath, splay), phase);
  EXPECT_GE(phase.count(), 0);
  EXPECT_LT(phase, splay);
  // The hash is part of what a fleet relies on: a change to it moves every
  // host's phase on upgrade. These values must never change (they were worked
  // out apart from this code: FNV-1a 64 of host, NUL, path; splitmix64's
  // finaliser).
  EXPECT_EQ(phaseHash(kMachineID, kStatePath), 0x4fa91372a48d792dULL);
  EXPECT_EQ(phaseHash("", ""), 0x25fc6dd36ce04b20ULL);
  EXPECT_EQ(phase, nanoseconds(0x4fa91372a48d792dULL % 300'000'000'000ULL));

  // Without a splay there is no phase, whatever the host.
  for (nanoseconds none : {nanoseconds(0), nanoseconds(-1), nanoseconds::min()}) {
    EXPECT_EQ(pollPhase(kMachineID, kStatePath, none), nanoseconds(0)) << none.count();
  }
  EXPECT_EQ(pollPhase(kMachineID, kStatePath, nanoseconds(1)), nanoseconds(0));
  // The largest splay a Duration can hold still gives a phase inside it.
  const nanoseconds widest = pollPhase(kMachineID, kStatePath, nanoseconds::max());
  EXPECT_GE(widest.count(), 0);
  EXPECT_LT(widest, nanoseconds::max());
}

TEST(PollPhaseTest, DiffersAcrossHostsAndStatePaths) {
  struct Case {
    const char* what;
    std::string_view hostA, pathA, hostB, pathB;
  };
  const std::vector<Case> cases = {
      {"machine ids one digit apart", "4f1c2a9e8b7d4c6a9e0f1b2c3d4e5f60", kStatePath,
       "4f1c2a9e8b7d4c6a9e0f1b2c3d4e5f61", kStatePath},
      {"state paths one digit apart", kMachineID, "/srv/host-07/state.json", kMachineID, "/srv/host-08/state.json"},
      {"host names", "web-1", kStatePath, "web-2", kStatePath},
      {"the same bytes split differently", "ab", "c", "a", "bc"},
      {"host and path swapped", "a", "b", "b", "a"},
      {"an empty identity", "", kStatePath, kMachineID, kStatePath},
  };
  const nanoseconds splay = std::chrono::minutes(5);
  for (const Case& c : cases) {
    EXPECT_NE(phaseHash(c.hostA, c.pathA), phaseHash(c.hostB, c.pathB)) << c.what;
    EXPECT_NE(pollPhase(c.hostA, c.pathA, splay), pollPhase(c.hostB, c.pathB, splay)) << c.what;
  }
}

// 10,000 hosts land evenly on [0, splay): no tenth of it holds more than 12 %,
// whether the hosts differ by machine id or, sharing one, by state path (as the
// fleet benchmark's daemons do), and for a splay that is no round number.
TEST(PollPhaseTest, SpreadsEvenlyOverTheSplay) {
  struct Case {
    const char* what;
    nanoseconds splay;
    std::function<std::pair<std::string, std::string>(int)> input;
  };
  const std::vector<Case> cases = {
      {"machine ids, 5m", std::chrono::minutes(5),
       [](int i) { return std::pair{fmt::format("{:032x}", 0x9e3779b9u * static_cast<unsigned>(i)), std::string(kStatePath)}; }},
      {"state paths, 10s", seconds(10),
       [](int i) { return std::pair{std::string(kMachineID), fmt::format("/tmp/fleet/host-{}/state.json", i)}; }},
      {"host names, 1s + 7ns", seconds(1) + nanoseconds(7),
       [](int i) { return std::pair{fmt::format("web-{}.example.net", i), std::string(kStatePath)}; }},
  };
  constexpr int kHosts = 10'000;
  for (const Case& c : cases) {
    std::array<int, 10> tenths{};
    for (int i = 0; i < kHosts; ++i) {
      auto [host, path] = c.input(i);
      const nanoseconds phase = pollPhase(host, path, c.splay);
      ASSERT_GE(phase.count(), 0) << c.what;
      ASSERT_LT(phase, c.splay) << c.what;
      ++tenths[static_cast<size_t>(phase.count() / ((c.splay.count() + 9) / 10))];
    }
    for (size_t t = 0; t < tenths.size(); ++t) {
      EXPECT_LE(tenths[t], kHosts * 12 / 100) << c.what << ": tenth " << t;
    }
  }
}

TEST(HostIdentityTest, MachineIDFirstThenHostName) {
  struct Case {
    const char* what;
    base::Result<std::string> machineID;
    std::string hostName;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"machine id with its line end", std::string(kMachineID) + "\n", "web-1", std::string(kMachineID)},
      {"machine id in white space", " \t" + std::string(kMachineID) + "\r\n", "web-1", std::string(kMachineID)},
      {"missing file", base::fail("open /etc/machine-id: no such file or directory"), "web-1", "web-1"},
      {"empty file", std::string(""), "web-1", "web-1"},
      {"blank file", std::string(" \n"), "web-1", "web-1"},
      {"neither", base::fail("open /etc/machine-id: permission denied"), "", ""},
  };
  for (const Case& c : cases) {
    base::Replace mid(readMachineID, [&] { return c.machineID; });
    base::Replace host(hostName, [&] { return c.hostName; });
    EXPECT_EQ(hostIdentity(), c.want) << c.what;
  }
}

TEST(HostIdentityTest, PhaseOfThisHost) {
  int reads = 0;
  base::Replace mid(readMachineID, [&]() -> base::Result<std::string> {
    ++reads;
    return std::string(kMachineID) + "\n";
  });
  base::Replace host(hostName, [] { return std::string("unused"); });
  EXPECT_EQ(hostPhase(kStatePath, seconds(30)), pollPhase(kMachineID, kStatePath, seconds(30)));
  EXPECT_EQ(reads, 1);
  // Without a splay the machine id is not even read.
  EXPECT_EQ(hostPhase(kStatePath, nanoseconds(0)), nanoseconds(0));
  EXPECT_EQ(reads, 1);
}

}  // namespace
}  // namespace quorvalin::agent
