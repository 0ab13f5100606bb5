#include "internal/agent/verify.h"

#include <openssl/pem.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <httplib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/probe.h"
#include "internal/agent/testutil_test.h"
#include "internal/agent/ticks.h"
#include "internal/agent/x509.h"
#include "internal/base/replace.h"
#include "internal/base/io.h"
#include "internal/state/probes.h"
#include "internal/testing/certfake/certfake.h"
#include "internal/testing/systemctlfake/systemctlfake.h"
#include "internal/testing/tlsfake/tlsfake.h"
#include "tools/certsvc/pki.h"

namespace quorvalin::agent {
namespace {

using testutil::Rec;
using Clock = std::chrono::steady_clock;

// One CA and the certificates the cases are made of, issued once for the file.
struct PKI {
  certsvc::Authority ca{"verify test CA"};
  certsvc::Authority other{"other CA"};
  // Same name as ca, other key: the names match, the signature does not.
  certsvc::Authority twin{"verify test CA"};
  certsvc::Issued web = ca.Issue(leaf("web.example", {"web.example", "*.apps.example"}, {"127.0.0.1"}));
  certsvc::Issued stranger = ca.Issue(leaf("stranger", {"stranger.example"}));
  certsvc::Issued expired = ca.Issue(leaf("old", {"web.example"}, {}, -1, -2));
  certsvc::Issued future = ca.Issue(leaf("new", {"web.example"}, {}, 30, 2));
  // stranger's serial, subject and key under other bytes: re-issued by its own
  // CA, and by another one.
  certsvc::Issued strangerReissued = ca.Reissue(stranger);
  certsvc::Issued strangerElsewhere = other.Reissue(stranger);

  static certsvc::LeafRequest leaf(std::string cn, std::vector<std::string> dns, std::vector<std::string> ips = {},
                                   int days = 90, int notBeforeDays = 0) {
    certsvc::LeafRequest r;
    r.commonName = std::move(cn);
    r.dnsNames = std::move(dns);
    r.ipAddresses = std::move(ips);
    r.days = days;
    r.notBeforeDays = notBeforeDays;
    return r;
  }
};

const PKI& pki() {
  static const PKI* p = new PKI;
  return *p;
}

api::CertDetail detailOf(const certsvc::Issued& leaf, const std::string& chain) {
  api::CertDetail d;
  d.Name = "web";
  d.Serial = leaf.serial;
  d.Cert = leaf.certPEM;
  d.Chain = chain;
  d.Key = leaf.keyPEM;
  return d;
}

int64_t unixOf(const ASN1_TIME* t) {
  struct tm tm {};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return static_cast<int64_t>(timegm(&tm));
}

std::string rfc3339(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The PEM text of a new RSA key: of another type than the test PKI's P-256
// keys, which libcrypto's key comparison answers with -1, not 0.
std::string rsaKeyPEM() {
  KeyPtr key(EVP_RSA_gen(2048));
  EXPECT_NE(key, nullptr);
  BIOPtr bio(BIO_new(BIO_s_mem()));
  EXPECT_EQ(PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string encryptedKeyPEM(EVP_PKEY* key) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  char pass[] = "secret";
  EXPECT_EQ(PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_128_cbc(), pass, 6, nullptr, nullptr), 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

TEST(CheckPair, RefusesWhatCannotWork) {
  const PKI& p = pki();
  const int64_t now = ::time(nullptr);
  struct Case {
    const char* name;
    api::CertDetail rec;
    std::string serverName;
    std::string error;  // empty: passes
  };
  auto with = [](api::CertDetail d, auto change) {
    change(d);
    return d;
  };
  const api::CertDetail good = detailOf(p.web, p.ca.caPEM());
  const std::vector<Case> cases = {
      {"a good record", good, "", ""},
      {"covered DNS name", good, "web.example", ""},
      {"covered by the wildcard", good, "a.apps.example", ""},
      {"covered address", good, "127.0.0.1", ""},
      {"chain with the CA after an intermediate position", with(good, [&](auto& d) {
         d.Chain = p.ca.caPEM() + p.other.caPEM();
       }), "", ""},
      {"no chain", with(good, [](auto& d) { d.Chain = " \n"; }), "", ""},
      {"no key: left to the file builder", with(good, [](auto& d) { d.Key = ""; }), "", ""},
      {"key of another certificate", with(good, [&](auto& d) { d.Key = p.stranger.keyPEM; }), "",
       "key does not match the certificate"},
      {"RSA key beside an EC certificate", with(good, [&](auto& d) { d.Key = rsaKeyPEM(); }), "",
       "key does not match the certificate"},
      {"two keys", with(good, [&](auto& d) { d.Key = p.web.keyPEM + p.web.keyPEM; }), "",
       "key is not exactly one private key (2 keys, 0 certificates)"},
      {"encrypted key", with(good, [&](auto& d) { d.Key = encryptedKeyPEM(p.web.key.get()); }), "",
       "key is encrypted or unreadable"},
      {"a certificate for a key", with(good, [&](auto& d) { d.Key = p.web.certPEM; }), "",
       "key is not exactly one private key (0 keys, 1 certificates)"},
      {"two certificates", with(good, [&](auto& d) { d.Cert = p.web.certPEM + p.ca.caPEM(); }), "",
       "certificate is not exactly one certificate (2 certificates in 2 PEM blocks)"},
      {"certificate with its key", with(good, [&](auto& d) { d.Cert = p.web.certPEM + p.web.keyPEM; }), "",
       "certificate is not exactly one certificate (1 certificates in 2 PEM blocks)"},
      {"truncated certificate", with(good, [&](auto& d) { d.Cert = p.web.certPEM.substr(0, 200); }), "",
       "certificate: PEM block 1: bad end line"},
      {"certificate cut inside its base64",
       with(good, [&](auto& d) { d.Cert = p.web.certPEM.substr(0, 200) + "\n-----END CERTIFICATE-----\n"; }), "",
       "certificate: PEM block 1: bad base64 decode"},
      {"expired", detailOf(p.expired, p.ca.caPEM()), "",
       "certificate expired at " + rfc3339(unixOf(X509_get0_notAfter(p.expired.cert.get())))},
      {"not yet valid", detailOf(p.future, p.ca.caPEM()), "",
       "certificate is not valid before " + rfc3339(unixOf(X509_get0_notBefore(p.future.cert.get())))},
      {"foreign chain", with(good, [&](auto& d) { d.Chain = p.other.caPEM(); }), "",
       "chain does not start with the certificate's issuer"},
      {"issuer's name, another key", with(good, [&](auto& d) { d.Chain = p.twin.caPEM(); }), "",
       "chain does not start with the certificate's issuer"},
      {"chain in the wrong order", with(good, [&](auto& d) { d.Chain = p.other.caPEM() + p.ca.caPEM(); }), "",
       "chain does not start with the certificate's issuer"},
      {"chain of junk", with(good, [](auto& d) { d.Chain = "junk"; }), "", "chain: no PEM data"},
      {"name not covered", good, "other.example", "certificate does not cover \"other.example\""},
      {"wildcard one level only", good, "a.b.apps.example", "certificate does not cover \"a.b.apps.example\""},
      {"address not covered", good, "127.0.0.2", "certificate does not cover \"127.0.0.2\""},
      {"the key is checked before the dates", with(detailOf(p.expired, ""), [&](auto& d) {
         d.Key = p.web.keyPEM;
       }), "", "key does not match the certificate"},
  };
  for (const Case& c : cases) {
    auto st = CheckPair(c.rec, c.serverName, now);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().text(), c.error) << c.name;
    }
  }
}

TEST(CheckPair, AllowsFiveMinutesOfSkewOnNotBeforeOnly) {
  const PKI& p = pki();
  const api::CertDetail rec = detailOf(p.web, p.ca.caPEM());
  const int64_t notBefore = unixOf(X509_get0_notBefore(p.web.cert.get()));
  const int64_t notAfter = unixOf(X509_get0_notAfter(p.web.cert.get()));
  EXPECT_TRUE(CheckPair(rec, "", notBefore - kNotBeforeSkew).has_value());
  auto early = CheckPair(rec, "", notBefore - kNotBeforeSkew - 1);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().text(), "certificate is not valid before " + rfc3339(notBefore));
  EXPECT_TRUE(CheckPair(rec, "", notAfter - 1).has_value());
  auto late = CheckPair(rec, "", notAfter + 1);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text(), "certificate expired at " + rfc3339(notAfter));
}

// A TLS server on 127.0.0.1 serving one of the test PKI's certificates.
struct TLSServer : tlsfake::Server {
  explicit TLSServer(const certsvc::Issued& leaf, int port = 0) : tlsfake::Server(leaf.cert.get(), leaf.key.get(), port) {}
};

using tlsfake::SilentListener;

// A port on 127.0.0.1 that nothing listens on.
std::string closedAddress() {
  SilentListener l;
  return l.address();  // closed again when l goes
}

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { oldPipe_ = ::signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { ::signal(SIGPIPE, oldPipe_); }
  base::Context ctx;

 private:
  sighandler_t oldPipe_ = SIG_DFL;
};

TEST_F(ProbeTest, ReturnsTheServedLeafAsDER) {
  const PKI& p = pki();
  TLSServer srv(p.web);
  for (const std::string sni : {"", "web.example"}) {
    auto der = probeServedLeaf(ctx, srv.address(), sni, std::chrono::seconds(5));
    ASSERT_TRUE(der.has_value()) << der.error().text();
    EXPECT_EQ(*der, recordLeafDER(detailOf(p.web, "")));
    EXPECT_NE(*der, recordLeafDER(detailOf(p.stranger, "")));
    EXPECT_EQ(derSerial(*der), p.web.serial);
  }
}

TEST_F(ProbeTest, NamesTheAddressInItsErrors) {
  const std::string closed = closedAddress();
  auto refused = probeServedLeaf(ctx, closed, "", std::chrono::seconds(5));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "connect " + closed + ": connection refused");

  // Not TLS at all: a plain HTTP server closes on the ClientHello.
  certfake::Server plain;
  const std::string plainAddr = "127.0.0.1:" + std::to_string(plain.Port());
  auto notTLS = probeServedLeaf(ctx, plainAddr, "", std::chrono::seconds(5));
  ASSERT_FALSE(notTLS.has_value());
  EXPECT_EQ(notTLS.error().text().rfind("tls handshake with " + plainAddr + ": ", 0), 0u) << notTLS.error().text();
}

TEST_F(ProbeTest, TimeoutAndCancellationEndAHangingHandshake) {
  SilentListener silent;
  auto start = Clock::now();
  auto slow = probeServedLeaf(ctx, silent.address(), "", std::chrono::milliseconds(300));
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(base::is(slow.error(), base::Code::kDeadlineExceeded)) << slow.error().text();
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));

  base::Context cancelled;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancelled.Cancel();
  });
  auto cut = probeServedLeaf(cancelled, silent.address(), "", std::chrono::seconds(60));
  canceller.join();
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(base::is(cut.error(), base::Code::kCanceled)) << cut.error().text();
}

// A name is looked up within the probe's time-out, and a stop ends the
// lookup at once: a resolver that hangs holds up neither.
TEST_F(ProbeTest, NameLookupIsBoundedAndCutShort) {
  const PKI& p = pki();
  TLSServer srv(p.web);
  const std::string byName = "localhost:" + std::to_string(srv.port());
  auto found = probeServedLeaf(ctx, byName, "", std::chrono::seconds(5));
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(derSerial(*found), p.web.serial);

  base::Replace hang(lookupAddress, [](const char*, const char*, const addrinfo*, addrinfo**) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return EAI_AGAIN;
  });
  auto start = Clock::now();
  auto slow = probeServedLeaf(ctx, "hanging.example:443", "", std::chrono::milliseconds(300));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(base::is(slow.error(), base::Code::kDeadlineExceeded)) << slow.error().text();
  EXPECT_EQ(slow.error().text().rfind("connect hanging.example:443: resolve: ", 0), 0u) << slow.error().text();

  base::Context cancelled;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancelled.Cancel();
  });
  start = Clock::now();
  auto cut = probeServedLeaf(cancelled, "hanging.example:443", "", std::chrono::seconds(60));
  canceller.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(base::is(cut.error(), base::Code::kCanceled)) << cut.error().text();
}

config::SSLConfig verifiedEntry(const std::string& name, const std::string& path, const std::string& service) {
  config::SSLConfig e = testutil::fullEntry(name, "", path);
  e.Service.push_back(config::Service{service, "reload", config::ServiceAction::reload});
  e.Verify.Pair = true;
  return e;
}

certfake::Detail fakeDetail(const std::string& name, const certsvc::Issued& leaf, const std::string& chain,
                            const std::string& key) {
  certfake::Detail d;
  d.name = name;
  d.serial = leaf.serial;
  d.cert = leaf.certPEM;
  d.chain = chain;
  d.key = key;
  return d;
}

// A whole agent against the in-test certificate service, with the recording
// systemctl first on PATH.
class VerifiedPollTest : public ProbeTest {
 protected:
  certfake::Server server;
  testutil::TempDir dir;
  testutil::TempDir bin;
  systemctlfake::Fake systemctl{bin.path()};
  systemctlfake::PathGuard path{bin.path()};
  std::shared_ptr<testutil::RecordingHandler> logs = std::make_shared<testutil::RecordingHandler>();
  config::Config cfg;
  std::string statePath = dir / "state.json";
  std::unique_ptr<Agent> agent;

  void serve(const std::string& name, const certfake::Detail& d) {
    certfake::Summary s;
    s.serial = d.serial;
    s.active = true;
    server.SetSummaries(name, {s});
    server.SetDetail(name, d.serial, d);
  }
  void build() {
    cfg.Server.BaseURL = server.BaseURL();
    agent = testutil::makeAgent(cfg, statePath, logs);
    ASSERT_NE(agent, nullptr);
  }
};

TEST_F(VerifiedPollTest, APairThatCannotWorkIsNeverWritten) {
  const PKI& p = pki();
  cfg.SSL = {verifiedEntry("bad", dir / "bad.pem", "nginx"), verifiedEntry("good", dir / "good.pem", "apache"),
             verifiedEntry("shared", dir / "shared.pem", "nginx")};
  serve("bad", fakeDetail("bad", p.web, p.ca.caPEM(), p.stranger.keyPEM));
  serve("good", fakeDetail("good", p.stranger, p.ca.caPEM(), p.stranger.keyPEM));
  serve("shared", fakeDetail("shared", p.web, p.ca.caPEM(), p.web.keyPEM));
  testutil::spit(dir / "bad.pem", "old bytes\n");
  build();

  auto st = agent->PollOnce(ctx);
  ASSERT_FALSE(st.has_value());
  const std::string errBad =
      "ssl \"bad\": verify certificate bad/" + p.web.serial + ": key does not match the certificate";
  const std::string errNginx =
      "service \"nginx\": action \"reload\" skipped because dependent ssl updates failed: bad";
  EXPECT_EQ(st.error().text(), errBad + "\n" + errNginx);
  EXPECT_EQ(testutil::slurp(dir / "bad.pem"), "old bytes\n");
  EXPECT_EQ(testutil::slurp(dir / "good.pem"),
            p.stranger.certPEM + p.ca.caPEM() + p.stranger.keyPEM);
  EXPECT_EQ(testutil::slurp(dir / "shared.pem"), p.web.certPEM + p.ca.caPEM() + p.web.keyPEM);
  EXPECT_EQ(systemctl.Calls(), std::vector<std::string>{"reload apache"});
  // shared's unit was held back: its serial waits for the next poll too.
  EXPECT_EQ(agent->st().SerialByName, (std::map<std::string, std::string>{{"good", p.stranger.serial}}));

  // The next poll tries the same record again, and the same way.
  st = agent->PollOnce(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), errBad + "\n" + errNginx);
  EXPECT_EQ(server.DetailCount("bad", p.web.serial), 2);
}

TEST_F(VerifiedPollTest, ConnectRecordsTheSerialOnlyOnceItIsServed) {
  const PKI& p = pki();
  auto srv = std::make_unique<TLSServer>(p.web);
  const std::string address = srv->address();
  config::SSLConfig e = verifiedEntry("web", dir / "web.pem", "nginx");
  e.Verify.Connect = address;
  e.Verify.ServerName = "stranger.example";
  e.Verify.Within = config::Duration{600'000'000};
  cfg.SSL = {e};
  // The service hands out a certificate the server does not serve yet.
  serve("web", fakeDetail("web", p.stranger, p.ca.caPEM(), p.stranger.keyPEM));
  build();

  // The commands run when each sign of progress came: the wait after the
  // reload shows progress too.
  std::vector<size_t> pings;
  agent->setProgress([&] { pings.push_back(systemctl.Calls().size()); }, std::chrono::milliseconds(100));
  const auto start = Clock::now();
  auto st = agent->PollOnce(ctx);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(st.has_value());
  EXPECT_GE(std::count(pings.begin(), pings.end(), 1u), 2) << ::testing::PrintToString(pings);
  const std::string err = "ssl \"web\": verify connect " + address + ": serves serial " + p.web.serial +
                          ", want " + p.stranger.serial + " (waited 600ms)";
  EXPECT_EQ(st.error().text(), err);
  EXPECT_GE(took, std::chrono::milliseconds(600));
  EXPECT_EQ(testutil::slurp(dir / "web.pem"), p.stranger.certPEM + p.ca.caPEM() + p.stranger.keyPEM);
  EXPECT_EQ(systemctl.Calls(), std::vector<std::string>{"reload nginx"});
  EXPECT_TRUE(agent->st().SerialByName.empty());
  EXPECT_FALSE(testutil::exists(statePath));
  const auto recs = logs->infoAndUp();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back(), (Rec{base::kLevelError, "error",
                              {"err=" + err, "name=web", "id=", "address=" + address,
                               "served=" + p.web.serial, "wanted=" + p.stranger.serial}}));

  // The server now serves the new certificate. The files are in place and the
  // serial still new: the unit is acted on again, the probe passes and the
  // serial is recorded.
  const int port = srv->port();
  srv.reset();
  srv = std::make_unique<TLSServer>(p.stranger, port);
  systemctl.ClearCalls();
  logs->clear();
  st = agent->PollOnce(ctx);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(systemctl.Calls(), std::vector<std::string>{"reload nginx"});
  EXPECT_EQ(agent->st().SerialByName, (std::map<std::string, std::string>{{"web", p.stranger.serial}}));
  EXPECT_EQ(logs->infoAndUp(),
            (std::vector<Rec>{
                {base::kLevelInfo, "serial updated but files already match",
                 {"name=web", "id=", "serial=" + p.stranger.serial}},
                {base::kLevelInfo, "service action", {"service=nginx", "action=reload"}},
                {base::kLevelInfo, "served certificate verified",
                 {"name=web", "id=", "address=" + address, "serial=" + p.stranger.serial}},
                {base::kLevelInfo, "state saved", {"state_file=" + statePath}},
            }));
}

// Each probe's last outcome is kept beside the state file for the metrics
// command, whatever the probe found, and only what a signal cut short is not.
TEST_F(VerifiedPollTest, ProbeOutcomesAreKeptBesideTheStateFile) {
  const PKI& p = pki();
  auto srv = std::make_unique<TLSServer>(p.web);
  const std::string address = srv->address();
  const std::string closed = closedAddress();
  config::SSLConfig web = verifiedEntry("web", dir / "web.pem", "nginx");
  web.Verify.Connect = address;
  web.Verify.Within = config::Duration{300'000'000};
  config::SSLConfig down = verifiedEntry("down", dir / "down.pem", "nginx");
  down.ID = "down-1";
  down.Verify.Connect = closed;
  down.Verify.Within = config::Duration{300'000'000};
  cfg.SSL = {web, down};
  serve("web", fakeDetail("web", p.stranger, p.ca.caPEM(), p.stranger.keyPEM));
  serve("down", fakeDetail("down", p.web, p.ca.caPEM(), p.web.keyPEM));
  build();

  const auto unixNow = [] { return static_cast<int64_t>(std::time(nullptr)); };
  const int64_t before = unixNow();
  ASSERT_FALSE(agent->PollOnce(ctx).has_value());
  const int64_t after = unixNow();
  auto seen = state::LoadProbes(state::ProbesPath(statePath));
  ASSERT_TRUE(seen.has_value()) << seen.error().text();
  ASSERT_EQ(seen->ByKey.size(), 2u);
  // Keyed by the state key: down's id.
  const state::ProbeOutcome& d = seen->ByKey.at("down-1");
  EXPECT_EQ(d.Address, closed);
  EXPECT_EQ(d.ServedSerial, "");
  EXPECT_FALSE(d.Matches);
  EXPECT_EQ(d.Error, "connect " + closed + ": connection refused");
  state::ProbeOutcome w = seen->ByKey.at("web");
  EXPECT_GE(w.At, before);
  EXPECT_LE(w.At, after);
  w.At = 0;
  EXPECT_EQ(w, (state::ProbeOutcome{address, 0, p.web.serial, false, ""}));

  // Served at last: the record says so, the other entry's outcome stays.
  const int port = srv->port();
  srv.reset();
  srv = std::make_unique<TLSServer>(p.stranger, port);
  ASSERT_FALSE(agent->PollOnce(ctx).has_value());  // down still fails
  seen = state::LoadProbes(state::ProbesPath(statePath));
  ASSERT_TRUE(seen.has_value()) << seen.error().text();
  w = seen->ByKey.at("web");
  w.At = 0;
  EXPECT_EQ(w, (state::ProbeOutcome{address, 0, p.stranger.serial, true, ""}));
  EXPECT_EQ(seen->ByKey.at("down-1").Error, "connect " + closed + ": connection refused");
}

TEST_F(VerifiedPollTest, OnlyTheBytesWrittenCountAsServed) {
  const PKI& p = pki();
  struct Case {
    const char* label;
    const certsvc::Issued& served;
    bool verified;
  };
  const std::vector<Case> cases{
      {"the certificate written", p.stranger, true},
      {"another certificate", p.web, false},
      {"the same serial re-issued by its CA", p.strangerReissued, false},
      {"the same serial from another CA", p.strangerElsewhere, false},
  };
  serve("web", fakeDetail("web", p.stranger, p.ca.caPEM(), p.stranger.keyPEM));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TLSServer srv(c.served);
    config::SSLConfig e = verifiedEntry("web", dir / "web.pem", "nginx");
    e.Verify.Connect = srv.address();
    e.Verify.Within = config::Duration{300'000'000};
    cfg.SSL = {e};
    ::unlink(statePath.c_str());
    build();

    auto st = agent->PollOnce(ctx);
    EXPECT_EQ(st.has_value(), c.verified) << (st ? "" : st.error().text());
    if (!c.verified && !st.has_value()) {
      EXPECT_EQ(st.error().text(), "ssl \"web\": verify connect " + srv.address() + ": serves serial " +
                                       c.served.serial + ", want " + p.stranger.serial + " (waited 300ms)");
    }
    EXPECT_EQ(agent->st().SerialByName.contains("web"), c.verified);
  }
}

TEST_F(VerifiedPollTest, ConnectLooksAgainEveryQuarterSecondWithinTheWindow) {
  const PKI& p = pki();
  auto srv = std::make_unique<TLSServer>(p.web);
  const int port = srv->port();
  config::SSLConfig e = verifiedEntry("web", dir / "web.pem", "nginx");
  e.Verify.Connect = srv->address();
  e.Verify.Within = config::Duration{10'000'000'000};
  cfg.SSL = {e};
  serve("web", fakeDetail("web", p.stranger, p.ca.caPEM(), p.stranger.keyPEM));
  build();

  // The clock moves only in the verify's waits; the server takes up the new
  // certificate once a second has passed on it.
  const ClockTime start = ClockTime{} + std::chrono::hours(1);
  ClockTime now = start;
  std::vector<std::chrono::milliseconds> waits;
  bool swapped = false;
  base::Replace nowGuard(clockNow, [&] { return now; });
  base::Replace waitGuard(clockWaitUntil, [&](const base::Context&, ClockTime until) {
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
    now = until;
    if (now - start >= std::chrono::seconds(1) && !swapped) {
      swapped = true;
      srv.reset();
      srv = std::make_unique<TLSServer>(p.stranger, port);
    }
    return false;
  });

  auto st = agent->PollOnce(ctx);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  using std::chrono::milliseconds;
  EXPECT_EQ(waits, (std::vector<milliseconds>(4, milliseconds(250))));
  EXPECT_EQ(agent->st().SerialByName, (std::map<std::string, std::string>{{"web", p.stranger.serial}}));
  EXPECT_EQ(logs->infoAndUp().at(logs->infoAndUp().size() - 2),
            (Rec{base::kLevelInfo, "served certificate verified",
                 {"name=web", "id=", "address=" + e.Verify.Connect, "serial=" + p.stranger.serial}}));
}

// A repair that rewrites bytes is verified like an update. One whose
// certificate is not served owes its unit the action: the next poll acts
// again and verifies against the files in place, until it is served.
TEST_F(VerifiedPollTest, RepairIsVerifiedAndOwesItsActionUntilServed) {
  const PKI& p = pki();
  auto srv = std::make_unique<TLSServer>(p.web);
  const std::string address = srv->address();
  const int port = srv->port();
  config::SSLConfig e = verifiedEntry("web", dir / "web.pem", "nginx");
  e.Verify.Connect = address;
  e.Verify.ServerName = "web.example";
  e.Verify.Within = config::Duration{300'000'000};
  cfg.SSL = {e};
  serve("web", fakeDetail("web", p.web, p.ca.caPEM(), p.web.keyPEM));
  build();
  auto st = agent->PollOnce(ctx);
  ASSERT_TRUE(st.has_value()) << st.error().text();

  // The unit goes on serving another certificate after the repair.
  srv.reset();
  srv = std::make_unique<TLSServer>(p.stranger, port);
  ASSERT_EQ(::unlink((dir / "web.pem").c_str()), 0);
  systemctl.ClearCalls();
  st = agent->PollOnce(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "ssl \"web\": verify connect " + address + ": serves serial " + p.stranger.serial +
                                   ", want " + p.web.serial + " (waited 300ms)");
  EXPECT_EQ(systemctl.Calls(), std::vector<std::string>{"reload nginx"});
  EXPECT_EQ(agent->lastPoll().updated, 0u);
  EXPECT_EQ(agent->lastPoll().failed, 1u);
  EXPECT_EQ(testutil::slurp(statePath + ".owed"), "quorvalin owed actions 1\nnginx\n");

  // Still served wrong: acted on and checked again.
  systemctl.ClearCalls();
  EXPECT_FALSE(agent->PollOnce(ctx).has_value());
  EXPECT_EQ(systemctl.Calls(), std::vector<std::string>{"reload nginx"});

  srv.reset();
  srv = std::make_unique<TLSServer>(p.web, port);
  systemctl.ClearCalls();
  logs->clear();
  st = agent->PollOnce(ctx);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(systemctl.Calls(), std::vector<std::string>{"reload nginx"});
  EXPECT_EQ(logs->infoAndUp().back(), (Rec{base::kLevelInfo, "served certificate verified",
                                           {"name=web", "id=", "address=" + address, "serial=" + p.web.serial}}));
  EXPECT_EQ(testutil::slurp(statePath + ".owed"), "quorvalin owed actions 1\n");
  systemctl.ClearCalls();
  ASSERT_TRUE(agent->PollOnce(ctx).has_value());
  EXPECT_TRUE(systemctl.Calls().empty());
}

TEST_F(VerifiedPollTest, UnreachableAddressAndFailedActionsKeepTheOldSerial) {
  const PKI& p = pki();
  const std::string closed = closedAddress();
  config::SSLConfig down = verifiedEntry("down", dir / "down.pem", "nginx");
  down.Verify.Connect = closed;
  down.Verify.Within = config::Duration{300'000'000};
  config::SSLConfig failing = verifiedEntry("failing", dir / "failing.pem", "broken");
  failing.Verify.Connect = closed;
  cfg.SSL = {down, failing};
  serve("down", fakeDetail("down", p.web, p.ca.caPEM(), p.web.keyPEM));
  serve("failing", fakeDetail("failing", p.web, p.ca.caPEM(), p.web.keyPEM));
  systemctl.Fail("reload broken", 1, "no such unit");
  build();

  auto st = agent->PollOnce(ctx);
  ASSERT_FALSE(st.has_value());
  // The failed unit is the action's failure alone: a probe after it would say
  // nothing new.
  ASSERT_EQ(st.error().errors().size(), 2u) << st.error().text();
  EXPECT_EQ(st.error().errors()[1].text(), "ssl \"down\": verify connect " + closed +
                                               ": serves serial none (connect " + closed +
                                               ": connection refused), want " + p.web.serial + " (waited 300ms)");
  EXPECT_TRUE(agent->st().SerialByName.empty());
}

TEST_F(VerifiedPollTest, CancellationEndsTheWaitAtOnce) {
  const PKI& p = pki();
  SilentListener silent;
  config::SSLConfig e = verifiedEntry("web", dir / "web.pem", "nginx");
  e.Verify.Connect = silent.address();
  e.Verify.Within = config::Duration{60'000'000'000};
  cfg.SSL = {e};
  cfg.Server.Timeout = config::Duration{30'000'000'000};
  serve("web", fakeDetail("web", p.web, p.ca.caPEM(), p.web.keyPEM));
  build();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.Cancel();
  });
  const auto start = Clock::now();
  auto st = agent->PollOnce(ctx);
  canceller.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::is(st.error(), base::Code::kCanceled)) << st.error().text();
  // The wait's text says how long it lasted, not how long it might have.
  EXPECT_TRUE(std::regex_search(st.error().text(), std::regex(R"(\(waited [0-9.]+m?s\): context canceled)")))
      << st.error().text();
  EXPECT_EQ(st.error().text().find("(waited 1m0s)"), std::string::npos) << st.error().text();
  EXPECT_TRUE(agent->st().SerialByName.empty());
  // Cut short, not failed: no ERROR record.
  for (const Rec& r : logs->infoAndUp()) EXPECT_NE(r.level, base::kLevelError) << r;
  // Nor an outcome: the probe saw nothing.
  EXPECT_FALSE(testutil::exists(state::ProbesPath(statePath)));
}

}  // namespace
}  // namespace quorvalin::agent
