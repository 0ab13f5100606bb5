// End-to-end tests of a poll whose requests run side by side: the built
// daemon against a certificate service on 127.0.0.1, with server.parallel 1
// (one request after the other) and above.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/certfake/certfake.h"
#include "internal/testing/netutil/netutil.h"
#include "internal/testing/pattern/pattern.h"
#include "internal/testing/systemctlfake/systemctlfake.h"
#include "internal/testing/tempdir/tempdir.h"
#include "tests/e2e/child.h"
#include "tests/e2e/fixture.h"

namespace quorvalin::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tempdir::slurp;
using tempdir::spit;
using tempdir::TempDir;

const std::string kCertText = "-----BEGIN CERTIFICATE-----\nQ0VSVA==\n-----END CERTIFICATE-----";
const std::string kKeyText = "-----BEGIN PRIVATE KEY-----\nS0VZ\n-----END PRIVATE KEY-----";

certfake::Summary summary(const std::string& serial, bool active) {
  certfake::Summary s;
  s.serial = serial;
  s.active = active;
  return s;
}

certfake::Detail recordOf(const std::string& name, const std::string& serial) {
  certfake::Detail d;
  d.name = name;
  d.serial = serial;
  d.cert = kCertText + "\n# " + name + " " + serial;
  d.key = kKeyText;
  return d;
}


struct Entry {
  std::string name;
  std::string id;
  std::string service;  // empty: none
};

class ParallelPoll : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    systemctl_ = std::make_unique<systemctlfake::Fake>(dir_ / "bin");
  }

  // A configuration under root for entries, each writing root/out/ID.pem.
  std::string writeConfig(const fs::path& root, const std::string& url, const std::vector<Entry>& entries, int parallel,
                          const std::string& timeout = "30s", const std::string& interval = "1h") {
    fs::create_directories(root / "out");
    std::ostringstream y;
    y << "server:\n  base_url: " << url << "\n  timeout: " << timeout << "\n  parallel: " << parallel << "\n"
      << "poll_interval: " << interval << "\nssl:\n";
    for (const Entry& e : entries) {
      y << "  - name: " << e.name << "\n    id: " << e.id
        << "\n    path:\n      full: " << (root / "out" / e.id).string() << ".pem\n";
      if (!e.service.empty()) y << "    service:\n      - name: " << e.service << "\n        action: reload\n";
    }
    spit(root / "quorvalin.yaml", y.str());
    return (root / "quorvalin.yaml").string();
  }

  std::unique_ptr<Child> start(const fs::path& root, bool once, const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> argv{QUORVALIN_BIN, "--config", (root / "quorvalin.yaml").string(), "--state",
                                  (root / "state.json").string()};
    if (once) argv.push_back("--once");
    const char* path = getenv("PATH");
    std::vector<std::string> env{"PATH=" + (dir_ / "bin") + ":" + (path ? path : "/usr/bin:/bin")};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return std::make_unique<Child>(Child::Options{argv, environWith(env), ""});
  }

  // One once-mode run: the exit code and the records.
  std::pair<int, std::vector<nlohmann::json>> once(const fs::path& root) {
    auto child = start(root, true);
    auto status = child->Wait(120s);
    EXPECT_TRUE(status.has_value()) << "the run did not end";
    return {exitCode(status), records(child->Stdout())};
  }

  TempDir dir_;
  certfake::Server svc_;
  std::unique_ptr<systemctlfake::Fake> systemctl_;
};

// The records of a run as text, in order, without what differs between two
// runs in two folders: the time and the folder.
std::vector<std::string> comparable(const std::vector<nlohmann::json>& recs, const fs::path& root) {
  std::vector<std::string> out;
  for (nlohmann::json r : recs) {
    r.erase("time");
    r.erase("duration");
    std::string text = r.dump();
    for (size_t at; (at = text.find(root.string())) != std::string::npos;)
      text.replace(at, root.string().size(), "ROOT");
    out.push_back(text);
  }
  return out;
}

// What a run leaves: every output file's bytes and the state file.
std::map<std::string, std::string> leftBehind(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& f : fs::directory_iterator(root / "out")) files[f.path().filename()] = slurp(f.path());
  files["state.json"] = slurp(root / "state.json");
  return files;
}

// 50 entries over 30 names, every outcome at once: unchanged, updated (and
// its service reloaded), failed by status (404, 500, 503), failed by decode,
// repaired. Side by side the run logs the same records in the same order,
// writes the same files and state and runs the same commands as one request
// after the other, and asks for each name and each record once.
TEST_F(ParallelPoll, SameRecordsFilesAndOrderAsOneAfterTheOther) {
  enum Outcome { unchanged, updated, status404, status500, status503, garbled, repaired };
  const std::vector<Outcome> byName = {unchanged, updated,   status404, unchanged, garbled, repaired,
                                       updated,   status500, unchanged, status503, updated, repaired};
  std::vector<std::string> names;
  for (int k = 0; k < 30; ++k) names.push_back("n" + std::to_string(k));
  std::vector<Entry> entries;
  for (int i = 0; i < 50; ++i) {
    const int k = (i * 7) % 30;  // names in an order of their own, twenty of them twice
    entries.push_back(
        {names[k], "e" + std::to_string(i), i % 3 == 0 ? "svc" + std::to_string(i % 4) + ".service" : ""});
  }
  auto outcome = [&](int k) { return byName[static_cast<size_t>(k) % byName.size()]; };

  std::map<int, std::vector<std::string>> runs;  // parallel -> comparable records
  std::map<int, std::map<std::string, std::string>> files;
  std::map<int, std::vector<std::string>> calls;
  for (int parallel : {1, 8}) {
    SCOPED_TRACE(parallel);
    const fs::path root = dir_ / ("p" + std::to_string(parallel));
    writeConfig(root, svc_.BaseURL(), entries, parallel);
    for (const std::string& n : names) {
      svc_.SetSummaries(n, {summary("S1", true)});
      svc_.SetDetail(n, "S1", recordOf(n, "S1"));
    }
    auto [deployCode, deployRecs] = once(root);
    ASSERT_EQ(deployCode, 0) << comparable(deployRecs, root).back();

    for (int k = 0; k < 30; ++k) {
      const std::string& n = names[k];
      switch (outcome(k)) {
        case updated:
          svc_.SetSummaries(n, {summary("S1", false), summary("S2", true)});
          svc_.SetDetail(n, "S2", recordOf(n, "S2"));
          break;
        case status404:
          svc_.SetRaw(certfake::Server::SummaryPath(n), 404, "no such certificate");
          break;
        case status500:
          svc_.SetRaw(certfake::Server::SummaryPath(n), 500, "internal error");
          break;
        case status503:
          svc_.SetRaw(certfake::Server::SummaryPath(n), 503, "maintenance");
          break;
        case garbled:
          svc_.SetRaw(certfake::Server::SummaryPath(n), 200, "[{\"serial\": 7}]");
          break;
        case repaired:
          for (const Entry& e : entries) {
            if (e.name == n) fs::remove(root / "out" / (e.id + ".pem"));
          }
          break;
        case unchanged:
          break;
      }
    }
    svc_.ResetCounts();
    systemctl_->ClearCalls();
    auto [code, recs] = once(root);
    EXPECT_EQ(code, 1);
    runs[parallel] = comparable(recs, root);
    files[parallel] = leftBehind(root);
    calls[parallel] = systemctl_->Calls();

    // One GET per name, and per record of a changed or repaired entry.
    for (int k = 0; k < 30; ++k) {
      EXPECT_EQ(svc_.SummaryCount(names[k]), 1) << names[k];
      const bool fetched = outcome(k) == updated || outcome(k) == repaired;
      EXPECT_EQ(svc_.DetailCount(names[k], outcome(k) == updated ? "S2" : "S1"), fetched ? 1 : 0) << names[k];
    }
    // A name that failed does not stop the others: every entry of a good name
    // holds its serial's bytes.
    for (const Entry& e : entries) {
      const int k = std::stoi(e.name.substr(1));
      const Outcome o = outcome(k);
      if (o == updated || o == repaired || o == unchanged) {
        EXPECT_NE(slurp(root / "out" / (e.id + ".pem")).find("# " + e.name + (o == updated ? " S2" : " S1")),
                  std::string::npos)
            << e.id;
      }
    }
    // Put the service back for the next run.
    for (int k = 0; k < 30; ++k) svc_.SetRaw(certfake::Server::SummaryPath(names[k]), 404, "");
  }
  EXPECT_EQ(runs[8], runs[1]);
  EXPECT_EQ(files[8], files[1]);
  EXPECT_EQ(calls[8], calls[1]);
  EXPECT_FALSE(calls[1].empty());
}

// A service that takes connections and never answers: the first requests
// time out, the others of the poll are not sent and fail at once, one record
// per entry naming its own request and the first failure; the next poll
// tries again from the start.
TEST_F(ParallelPoll, AHungServiceCostsOneTimeOutPerPoll) {
  netutil::SilentServer silent;
  std::vector<Entry> entries;
  for (int i = 0; i < 30; ++i) entries.push_back({"n" + std::to_string(i), "e" + std::to_string(i), ""});
  const fs::path root = dir_ / "hung";
  writeConfig(root, silent.url(), entries, 8, "1s", "1s");
  auto child = start(root, false);
  // Two polls: each asks as many names as it has requests in flight.
  ASSERT_TRUE(child->WaitStdout([](const std::string& out) {
    size_t polls = 0;
    for (size_t at = 0; (at = out.find("\"poll failed\"", at)) != std::string::npos; ++at) ++polls;
    return polls >= 2;
  }));
  child->Signal(SIGTERM);
  ASSERT_TRUE(child->Wait(30s).has_value());
  EXPECT_GE(silent.accepted(), 16u);
  const auto recs = records(child->Stdout());
  std::vector<const nlohmann::json*> errors;
  for (const auto& r : recs) {
    if (r.value("msg", "") == "error") errors.push_back(&r);
    if (r.value("msg", "") == "poll failed") break;
  }
  ASSERT_EQ(errors.size(), entries.size());
  const std::string timedOut = "Operation timed out after [0-9]+ milliseconds with 0 bytes received";
  size_t cut = 0;
  for (size_t i = 0; i < errors.size(); ++i) {
    const std::string id = "e" + std::to_string(i);
    EXPECT_EQ((*errors[i])["id"], id);
    const std::string err = (*errors[i])["err"];
    const std::string own = "ssl \"n" + std::to_string(i) + ":" + id + "\": GET " + silent.url() + "/api/v1/cert/n" +
                            std::to_string(i) + ": ";
    if (pattern::FullMatch(err, own + "not sent: the certificate service failed earlier in this poll: " + timedOut)) {
      ++cut;
    } else {
      EXPECT_TRUE(pattern::FullMatch(err, own + timedOut)) << err;
    }
  }
  EXPECT_EQ(cut, entries.size() - 8);
}

// SIGTERM while every transfer of a poll waits on a silent service ends the
// run at once, long before the requests' own time-out: no entry fails.
TEST_F(ParallelPoll, SigtermDuringTheTransfersEndsTheRun) {
  netutil::SilentServer silent;
  std::vector<Entry> entries;
  for (int i = 0; i < 20; ++i) entries.push_back({"n" + std::to_string(i), "e" + std::to_string(i), ""});
  const fs::path root = dir_ / "stop";
  writeConfig(root, silent.url(), entries, 8, "1h");
  auto child = start(root, true);
  ASSERT_TRUE(silent.awaitAccepted(8));
  child->Signal(SIGTERM);
  auto status = child->Wait(30s);
  ASSERT_TRUE(status.has_value()) << "the stop did not end the transfers";
  EXPECT_EQ(exitCode(status), 1);
  const auto recs = records(child->Stdout());
  ASSERT_FALSE(recs.empty()) << child->Stderr();
  EXPECT_EQ(recs.back()["msg"], "poll cancelled");
  EXPECT_EQ(recs.back()["entries_left"], 20);
  for (const auto& r : recs) EXPECT_NE(r["level"], "ERROR") << r.dump();
  EXPECT_EQ(silent.accepted(), 8u);
}

// The peak memory of a poll whose every name answers 10 MB grows by a few
// answers side by side, not by one per request in flight.
TEST_F(ParallelPoll, LargeAnswersKeepThePeakBounded) {
  constexpr size_t kBody = 10'000'000;
  static const std::string body = [] {
    std::string b(kBody, ' ');
    const std::string head = R"([{"serial":"S1","active":true}])";
    b.replace(0, head.size(), head);
    return b;
  }();
  httplib::Server big;
  big.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body.size(), "application/json",
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               sink.write(body.data() + offset, std::min<size_t>(length, 256 << 10));
                               return true;
                             });
  });
  const int port = big.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { big.listen_after_bind(); });
  while (!big.is_running()) std::this_thread::yield();

  std::vector<Entry> entries;
  for (int i = 0; i < 16; ++i) entries.push_back({"n" + std::to_string(i), "e" + std::to_string(i), ""});
  // The sanitizer's allocator holds freed blocks back for a while; without
  // that hold, the resident size follows the blocks in use.
  const char* asan = getenv("ASAN_OPTIONS");
  const std::string asanOptions =
      std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "quarantine_size_mb=0";
  std::map<int, long> peak;
  for (int parallel : {1, 8}) {
    SCOPED_TRACE(parallel);
    const fs::path root = dir_ / ("big" + std::to_string(parallel));
    writeConfig(root, "http://127.0.0.1:" + std::to_string(port), entries, parallel);
    // Every entry fails (the record is not served); the poll has read every
    // summary by then.
    auto child = start(root, false, {asanOptions});
    ASSERT_TRUE(child->WaitStdout(contains("\"poll failed\""), 120s)) << child->Stderr();
    std::ifstream status("/proc/" + std::to_string(child->pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmHWM:")) peak[parallel] = std::stol(line.substr(6)) * 1024;
    }
    child->Signal(SIGTERM);
    ASSERT_TRUE(child->Wait(30s).has_value());
  }
  big.stop();
  serving.join();
  ASSERT_GT(peak[1], 0);
  // Eight requests in flight, each holding its whole body, would add seven
  // answers; the budget allows about two at once.
  EXPECT_LT(peak[8] - peak[1], static_cast<long>(3 * kBody)) << peak[8] << " vs " << peak[1];
}

}  // namespace
}  // namespace quorvalin::e2e
