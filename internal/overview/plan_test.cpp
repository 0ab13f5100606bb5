#include "internal/overview/plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/api/client.h"
#include "internal/config/config.h"
#include "internal/fsatomic/write.h"
#include "internal/agent/drift.h"
#include "internal/agent/files.h"
#include "internal/agent/ownership.h"
#include "internal/overview/render.h"
#include "internal/testing/certfake/certfake.h"
#include "internal/testing/netutil/netutil.h"
#include "internal/testing/tempdir/tempdir.h"

namespace quorvalin::overview {
namespace {

using tempdir::slurp;
using tempdir::TempDir;

const std::string kCert = "-----BEGIN CERTIFICATE-----\nQ0VSVA==\n-----END CERTIFICATE-----";
const std::string kChain = "-----BEGIN CERTIFICATE-----\nQ0hBSU4=\n-----END CERTIFICATE-----";
const std::string kKey = "-----BEGIN PRIVATE KEY-----\nS0VZ\n-----END PRIVATE KEY-----";

// Every file below dir with its content, so a test can tell nothing changed.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    out[e.path().string()] = e.is_regular_file() ? slurp(e.path().string()) : "<dir>";
  }
  return out;
}

class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = api::New(server_.BaseURL(), std::chrono::seconds(10), {});
    ASSERT_TRUE(c.has_value()) << c.error().text();
    client_ = std::move(*c);
    reader_ = std::make_unique<ClientReader>(*client_);
  }

  // Serves `serial` as the active certificate of name, with the fixed PEM texts.
  void serve(const std::string& name, const std::string& serial, const std::string& key = kKey) {
    certfake::Summary old;
    old.serial = "01";
    certfake::Summary now;
    now.serial = serial;
    now.active = true;
    now.expires = "2030-01-01T00:00:00Z";
    server_.SetSummaries(name, {old, now});
    certfake::Detail d;
    d.name = name;
    d.serial = serial;
    d.expires = "2030-01-01T00:00:00Z";
    d.cert = kCert;
    d.chain = kChain;
    d.key = key;
    server_.SetDetail(name, serial, d);
  }

  // web (combined, reload nginx), api (separate, restart api and reload nginx)
  // and db (combined, services a and nginx with none), with paths in the test's
  // directory.
  std::unique_ptr<config::Config> load(const std::string& extra = "", const std::string& webID = "") {
    const std::string yaml = "server:\n  base_url: " + server_.BaseURL() + "\nssl:\n" +
                             "  - name: web\n    id: \"" + webID + "\"\n    path: {full: " + (dir_ / "web.pem") + "}\n" +
                             "    access: {permissions: 640}\n" +
                             "    service: [{name: nginx.service, action: reload}]\n" +
                             "  - name: api\n    path: {cert: " + (dir_ / "api.crt") + ", key: " + (dir_ / "api.key") +
                             "}\n    service: [{name: api.service, action: restart}, {name: nginx.service}]\n" + extra;
    auto cfg = config::Load(dir_.write("c.yaml", yaml));
    EXPECT_TRUE(cfg.has_value()) << cfg.error().text();
    return cfg ? std::move(*cfg) : nullptr;
  }

  PollPlan plan(const config::Config& cfg, const state::State& st) {
    base::Context ctx;
    return Plan(ctx, cfg, st, *reader_);
  }

  certfake::Server server_;
  TempDir dir_;
  std::unique_ptr<api::Client> client_;
  std::unique_ptr<ClientReader> reader_;
};

TEST_F(PlanTest, FirstDeploymentWritesEveryFileAndRunsTheStrongestActionsInByteOrder) {
  serve("web", "0A");
  serve("api", "0B");
  auto cfg = load();
  const auto before = snapshot(dir_.path());
  PollPlan p = plan(*cfg, state::State{});

  ASSERT_EQ(p.entries.size(), 2u);
  const EntryPlan& web = p.entries[0];
  EXPECT_EQ(web.outcome, EntryOutcome::update);
  EXPECT_FALSE(web.recordedSerial.has_value());
  EXPECT_EQ(web.activeSerial, "0A");
  EXPECT_EQ(web.expires, "2030-01-01T00:00:00Z");
  ASSERT_EQ(web.files.size(), 1u);
  EXPECT_EQ(web.files[0].path, dir_ / "web.pem");
  EXPECT_EQ(web.files[0].mode, 0640u);
  EXPECT_EQ(web.files[0].change, FileChange::missing);
  const EntryPlan& api = p.entries[1];
  ASSERT_EQ(api.files.size(), 2u);
  EXPECT_EQ(api.files[0].role, agent::FileRole::cert);
  EXPECT_EQ(api.files[0].mode, 0644u);
  EXPECT_EQ(api.files[1].role, agent::FileRole::key);
  EXPECT_EQ(api.files[1].mode, 0600u);

  ASSERT_EQ(p.services.size(), 2u);
  EXPECT_EQ(p.services[0].name, "api.service");
  EXPECT_EQ(p.services[0].commands, std::vector<std::string>{"systemctl restart api.service"});
  EXPECT_EQ(p.services[1].name, "nginx.service");
  EXPECT_EQ(p.services[1].action, "reload_or_restart");
  EXPECT_EQ(p.services[1].commands,
            std::vector<std::string>({"systemctl reload nginx.service", "systemctl restart nginx.service"}));
  EXPECT_TRUE(p.saveState);
  EXPECT_EQ(PlanExitCode(p, false), 0);
  EXPECT_EQ(PlanExitCode(p, true), 2);
  // Nothing was written, not even a folder or a temporary file.
  EXPECT_EQ(snapshot(dir_.path()), before);
}

TEST_F(PlanTest, OnlyFilesWhoseBytesDifferAreWritten) {
  serve("web", "0A");
  serve("api", "0B");
  auto cfg = load();
  // The bytes the daemon writes: blocks trimmed, each ended by one line feed.
  dir_.write("web.pem", kCert + "\n" + kChain + "\n" + kKey + "\n");
  dir_.write("api.crt", kCert + "\n" + kChain + "\n");
  dir_.write("api.key", "stale\n");
  PollPlan p = plan(*cfg, state::State{});
  EXPECT_EQ(p.entries[0].files[0].change, FileChange::same);
  EXPECT_EQ(p.entries[1].files[0].change, FileChange::same);
  EXPECT_EQ(p.entries[1].files[1].change, FileChange::differs);
}

TEST_F(PlanTest, SerialChangeQueuesServicesEvenWhenTheFilesAlreadyMatch) {
  serve("web", "0C");
  serve("api", "0B");
  auto cfg = load();
  dir_.write("web.pem", kCert + "\n" + kChain + "\n" + kKey + "\n");
  state::State st;
  st.Set("web", "0A");
  st.Set("api", "0B");
  PollPlan p = plan(*cfg, st);
  EXPECT_EQ(p.entries[0].outcome, EntryOutcome::update);
  EXPECT_EQ(p.entries[0].recordedSerial, "0A");
  EXPECT_EQ(p.entries[0].files[0].change, FileChange::same);
  EXPECT_EQ(p.entries[1].outcome, EntryOutcome::unchanged);
  EXPECT_TRUE(p.entries[1].files.empty());
  ASSERT_EQ(p.services.size(), 1u);
  EXPECT_EQ(p.services[0].name, "nginx.service");
  EXPECT_EQ(p.services[0].action, "reload");
  // The summary of each name was asked once, no record of an unchanged entry.
  EXPECT_EQ(server_.DetailCount("api", "0B"), 0);
  EXPECT_EQ(st.Get("web").first, "0A");  // the caller's state is left alone
}

TEST_F(PlanTest, NothingPendingWhenEveryEntryIsCurrent) {
  serve("web", "0A");
  serve("api", "0B");
  auto cfg = load();
  state::State st;
  st.Set("web", "0A");
  st.Set("api", "0B");
  PollPlan p = plan(*cfg, st);
  EXPECT_FALSE(p.changes());
  EXPECT_FALSE(p.saveState);
  EXPECT_TRUE(p.services.empty());
  EXPECT_EQ(PlanExitCode(p, true), 0);
}

// A new serial is a change in itself: it is recorded, whether or not a service
// is queued for it.
TEST_F(PlanTest, NewSerialOfAnEntryWithoutServicesIsAChange) {
  serve("web", "0A");
  serve("api", "0B");
  serve("db", "0D");
  auto cfg = load("  - name: db\n    path: {full: " + (dir_ / "db.pem") + "}\n");
  state::State st;
  st.Set("web", "0A");
  st.Set("api", "0B");
  st.Set("db", "0C");
  PollPlan p = plan(*cfg, st);
  ASSERT_EQ(p.entries.size(), 3u);
  EXPECT_EQ(p.entries[2].outcome, EntryOutcome::update);
  EXPECT_TRUE(p.services.empty());
  EXPECT_TRUE(p.saveState);
  EXPECT_TRUE(p.changes());
  EXPECT_EQ(PlanJSON(dir_ / "state.json", p)["changes"], true);
  EXPECT_EQ(PlanExitCode(p, true), 2);
  EXPECT_EQ(PlanExitCode(p, false), 0);
}

TEST_F(PlanTest, FailuresCarryTheDaemonsTextsAndHoldBackDependentServices) {
  serve("web", "0A");
  serve("db", "0D", "  \n");
  auto cfg = load("  - name: db\n    id: main\n    path: {full: " + (dir_ / "db.pem") +
                  "}\n    service: [{name: nginx.service, action: none}]\n");
  PollPlan p = plan(*cfg, state::State{});
  ASSERT_EQ(p.entries.size(), 3u);
  EXPECT_EQ(p.entries[1].outcome, EntryOutcome::fail);
  EXPECT_EQ(p.entries[1].error, "ssl \"api\": GET " + server_.BaseURL() +
                                    "/api/v1/cert/api: status=404 body=\"no such certificate\"");
  EXPECT_EQ(p.entries[2].outcome, EntryOutcome::fail);
  EXPECT_EQ(p.entries[2].error,
            "ssl \"db:main\": certificate \"db\" did not include private key; configure server.agent_token and verify "
            "API key export policy");
  EXPECT_TRUE(p.entries[2].files.empty());
  ASSERT_EQ(p.services.size(), 1u);
  EXPECT_EQ(p.services[0].outcome, ServiceOutcome::heldBack);
  EXPECT_EQ(p.services[0].blockedBy, std::vector<std::string>({"api", "db:main"}));
  EXPECT_EQ(p.services[0].error,
            "service \"nginx.service\": action \"reload\" skipped because dependent ssl updates failed: api, db:main");
  EXPECT_TRUE(p.services[0].commands.empty());
  EXPECT_EQ(PlanExitCode(p, false), 1);
  EXPECT_EQ(PlanExitCode(p, true), 1);
}

TEST_F(PlanTest, EntriesSharingANameAskOnceAndLaterWritesSeeEarlierOnes) {
  serve("web", "0A");
  serve("api", "0B");
  // A second entry of name web writes web.pem again, key first: its bytes are
  // compared with what the first entry would have written, not with the disk.
  auto cfg = load("  - name: web\n    id: second\n    path: {full: " + (dir_ / "web.pem") +
                  "}\n    key_first: true\n  - name: web\n    id: third\n    path: {full: " +
                  (dir_ / "web.pem") + "}\n    key_first: true\n",
                  "first");
  PollPlan p = plan(*cfg, state::State{});
  EXPECT_EQ(p.entries[0].files[0].change, FileChange::missing);
  EXPECT_EQ(p.entries[2].files[0].change, FileChange::differs);
  EXPECT_EQ(p.entries[3].files[0].change, FileChange::same);
  EXPECT_EQ(server_.SummaryCount("web"), 1);
  EXPECT_EQ(server_.DetailCount("web", "0A"), 1);
}

TEST_F(PlanTest, ServiceDownFailsEveryEntry) {
  serve("web", "0A");
  auto cfg = load();
  const int port = netutil::closedLoopbackPort();
  ASSERT_NE(port, 0);
  cfg->Server.BaseURL = "http://127.0.0.1:" + std::to_string(port);
  auto c = api::New(cfg->Server.BaseURL, std::chrono::seconds(5), {});
  ASSERT_TRUE(c.has_value());
  ClientReader down(**c);
  base::Context ctx;
  PollPlan p = Plan(ctx, *cfg, state::State{}, down);
  for (const EntryPlan& e : p.entries) {
    EXPECT_EQ(e.outcome, EntryOutcome::fail);
    EXPECT_TRUE(e.error.starts_with("ssl \"" + e.ref + "\": GET " + cfg->Server.BaseURL + "/api/v1/cert/" + e.name + ": "))
        << e.error;
  }
  EXPECT_TRUE(p.services.empty());
  EXPECT_FALSE(p.saveState);
}

}  // namespace
}  // namespace quorvalin::overview

namespace quorvalin::overview {
namespace {

// With the daemon's record of written files, the plan shows the repairs the
// next poll would make, touches nothing, and counts them as changes.
TEST_F(PlanTest, DriftIsPlannedAsRepairs) {
  serve("web", "0A");
  serve("api", "0B");
  auto cfg = load();
  state::State st;
  st.Set("web", "0A");
  st.Set("api", "0B");
  const std::string web = kCert + "\n" + kChain + "\n" + kKey + "\n";
  dir_.write("web.pem", web);
  ASSERT_EQ(::chmod((dir_ / "web.pem").c_str(), 0644), 0);  // wanted: 0640
  dir_.write("api.crt", kCert + "\n" + kChain + "\n");
  ASSERT_EQ(::chmod((dir_ / "api.crt").c_str(), 0644), 0);
  // api.key is missing.
  const auto before = snapshot(dir_.path());

  // Without the record nothing is checked: both serials are current.
  EXPECT_EQ(PlanExitCode(plan(*cfg, st), true), 0);

  const state::Written written;  // lost: files in place are compared with the record, missing ones written
  base::Context ctx;
  PollPlan p = Plan(ctx, *cfg, st, *reader_, &written);
  ASSERT_EQ(p.entries.size(), 2u);
  EXPECT_EQ(p.entries[0].outcome, EntryOutcome::repair);
  ASSERT_EQ(p.entries[0].files.size(), 1u);
  EXPECT_EQ(p.entries[0].files[0].drift, "mode");
  EXPECT_FALSE(p.entries[0].files[0].write());
  EXPECT_EQ(p.entries[1].outcome, EntryOutcome::repair);
  ASSERT_EQ(p.entries[1].files.size(), 1u);
  EXPECT_EQ(p.entries[1].files[0].path, dir_ / "api.key");
  EXPECT_EQ(p.entries[1].files[0].drift, "new path");
  EXPECT_EQ(p.entries[1].files[0].change, FileChange::missing);
  // Only the entry whose bytes are written makes its services act.
  ASSERT_EQ(p.services.size(), 2u);
  EXPECT_EQ(p.services[0].name, "api.service");
  EXPECT_EQ(p.services[1].name, "nginx.service");
  EXPECT_FALSE(p.saveState);
  EXPECT_EQ(PlanExitCode(p, true), 2);
  EXPECT_EQ(PlanExitCode(p, false), 0);
  EXPECT_EQ(snapshot(dir_.path()), before);
}

// An owner that does not resolve fails its entry in the plan as in the
// daemon, though its files are in place and match their record.
TEST_F(PlanTest, UnresolvableOwnerFailsTheEntryWithItsFilesInPlace) {
  serve("web", "0A");
  serve("api", "0B");
  serve("db", "0D");
  auto cfg = load("  - name: db\n    path: {full: " + (dir_ / "db.pem") +
                  "}\n    access: {owner: no-such-user-quorvalin}\n    service: [{name: db.service}]\n");
  state::State st;
  st.Set("db", "0D");
  const std::string db = dir_.write("db.pem", kCert + "\n" + kChain + "\n" + kKey + "\n");
  ASSERT_EQ(::chmod(db.c_str(), 0600), 0);
  struct stat sb {};
  ASSERT_EQ(::stat(db.c_str(), &sb), 0);
  state::Written written;
  written.Files[db] = agent::writtenFrom(sb, fsatomic::hexDigest(slurp(db)));
  written.Settings[db] = agent::byteSettings(cfg->SSL[2], agent::FileRole::full);
  base::Context ctx;

  // The same files under an owner that resolves: nothing to do for db.
  auto resolvable = load("  - name: db\n    path: {full: " + (dir_ / "db.pem") +
                         "}\n    service: [{name: db.service}]\n");
  PollPlan fine = Plan(ctx, *resolvable, st, *reader_, &written);
  ASSERT_EQ(fine.entries.size(), 3u);
  EXPECT_EQ(fine.entries[2].outcome, EntryOutcome::unchanged);

  PollPlan p = Plan(ctx, *cfg, st, *reader_, &written);
  ASSERT_EQ(p.entries.size(), 3u);
  auto lookup = agent::resolveOwnership("no-such-user-quorvalin", "");
  ASSERT_FALSE(lookup.has_value());
  EXPECT_EQ(p.entries[2].outcome, EntryOutcome::fail);
  EXPECT_EQ(p.entries[2].error, "ssl \"db\": " + lookup.error().text());
  EXPECT_EQ(PlanExitCode(p, false), 1);
}

// An action a repair still owes runs on the next poll: the plan queues it
// like the daemon, a change even when every serial is current.
TEST_F(PlanTest, OwedActionsAreQueued) {
  serve("web", "0A");
  serve("api", "0B");
  auto cfg = load();
  state::State st;
  st.Set("web", "0A");
  st.Set("api", "0B");
  const state::Owed owed{"nginx.service", "gone.service"};
  base::Context ctx;
  PollPlan p = Plan(ctx, *cfg, st, *reader_, nullptr, &owed);
  ASSERT_EQ(p.services.size(), 1u);
  EXPECT_EQ(p.services[0].name, "nginx.service");
  EXPECT_EQ(p.services[0].outcome, ServiceOutcome::run);
  EXPECT_EQ(PlanExitCode(p, true), 2);
}

// The hooks of the entries that change, and those still owed, are listed in
// the order the daemon runs them, and none of them is run.
TEST_F(PlanTest, HooksAreListedNeverRun) {
  serve("web", "0A");
  serve("api", "0B");
  serve("db", "0C");
  const std::string marker = dir_ / "ran";
  const std::string hook = dir_.write("hook", "#!/bin/sh\n: > " + marker + "\n");
  ASSERT_EQ(::chmod(hook.c_str(), 0755), 0);
  auto cfg = load("  - name: db\n    path: {full: " + (dir_ / "db.pem") + "}\n    exec:\n      - command: [" + hook +
                  ", --db]\n      - command: [/bin/b]\n        on: updated\n");
  state::State current;
  current.Set("web", "0A");
  current.Set("api", "0B");
  auto hooks = [](const PollPlan& p) {
    std::vector<std::string> out;
    for (const HookPlan& h : p.hooks) out.push_back(h.ref + " " + h.command.front() + " " + h.event + (h.owed ? " owed" : ""));
    return out;
  };
  base::Context ctx;

  PollPlan update = Plan(ctx, *cfg, current, *reader_);
  EXPECT_EQ(hooks(update), (std::vector<std::string>{"db " + hook + " updated", "db /bin/b updated"}));
  EXPECT_EQ(update.hooks[0].command, (std::vector<std::string>{hook, "--db"}));
  EXPECT_NE(PlanText(update, false).find("HOOK"), std::string::npos);

  // A repair that rewrites the file runs only the hooks on "changed".
  state::State settled = current;
  settled.Set("db", "0C");
  const state::Written lost;
  PollPlan repair = Plan(ctx, *cfg, settled, *reader_, &lost);
  EXPECT_EQ(hooks(repair), (std::vector<std::string>{"db " + hook + " repaired"}));

  // An owed hook alone is a change; one no entry configures is owed to nobody.
  dir_.write("db.pem", kCert + "\n" + kChain + "\n" + kKey + "\n");
  const state::OwedHooks owed{{"db", {hook, "--db"}}, {"db", {"/bin/gone"}}};
  PollPlan owing = Plan(ctx, *cfg, settled, *reader_, nullptr, nullptr, &owed);
  EXPECT_EQ(hooks(owing), (std::vector<std::string>{"db " + hook + " repaired owed"}));
  EXPECT_EQ(PlanExitCode(owing, true), 2);
  EXPECT_EQ(PlanExitCode(Plan(ctx, *cfg, settled, *reader_), true), 0);

  // An entry that fails runs no hook, not even an owed one.
  server_.SetSummaries("db", {});
  EXPECT_TRUE(Plan(ctx, *cfg, settled, *reader_, nullptr, nullptr, &owed).hooks.empty());
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// Only the nine permission bits are wanted: a file with them is no drift, and
// a file that lost them is a repair of the mode alone, which is a change
// (detailed exit code 2) that makes no service act.
TEST_F(PlanTest, ModeRepairsWantTheNinePermissionBitsAndActOnNoService) {
  struct Case {
    std::string permissions;
    uint32_t mode;
  };
  const std::vector<Case> cases = {{"4755", 0755}, {"2640", 0640}, {"37777777777", 0777}, {"1600", 0600}};
  serve("web", "0A");
  state::State st;
  st.Set("web", "0A");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.permissions);
    const std::string yaml = "server:\n  base_url: " + server_.BaseURL() + "\nssl:\n  - name: web\n    path: {full: " +
                             (dir_ / "web.pem") + "}\n    access: {permissions: \"" + c.permissions +
                             "\"}\n    service: [{name: nginx.service, action: reload}]\n";
    auto cfg = config::Load(dir_.write("c.yaml", yaml));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
    dir_.write("web.pem", kCert + "\n" + kChain + "\n" + kKey + "\n");
    ASSERT_EQ(::chmod((dir_ / "web.pem").c_str(), c.mode), 0);
    const state::Written written;
    base::Context ctx;
    PollPlan p = Plan(ctx, **cfg, st, *reader_, &written);
    ASSERT_EQ(p.entries.size(), 1u);
    EXPECT_EQ(p.entries[0].outcome, EntryOutcome::unchanged);
    EXPECT_EQ(PlanExitCode(p, true), 0);

    const uint32_t other = c.mode == 0600 ? 0640 : 0600;
    ASSERT_EQ(::chmod((dir_ / "web.pem").c_str(), other), 0);
    p = Plan(ctx, **cfg, st, *reader_, &written);
    ASSERT_EQ(p.entries.size(), 1u);
    EXPECT_EQ(p.entries[0].outcome, EntryOutcome::repair);
    ASSERT_EQ(p.entries[0].files.size(), 1u);
    EXPECT_EQ(p.entries[0].files[0].drift, "mode");
    EXPECT_EQ(p.entries[0].files[0].mode, c.mode);
    EXPECT_FALSE(p.entries[0].files[0].write());
    EXPECT_TRUE(p.services.empty());
    EXPECT_EQ(PlanExitCode(p, true), 2);
  }
}

// The mode of a link's target is shown, never a repair; a pipe at a target is
// never opened and differs.
TEST_F(PlanTest, LinksTargetModeIsShownAndAPipeDiffers) {
  serve("web", "0A");
  serve("api", "0B");
  auto cfg = load();
  state::State st;
  st.Set("web", "0A");
  st.Set("api", "0B");
  dir_.write("real.pem", kCert + "\n" + kChain + "\n" + kKey + "\n");
  ASSERT_EQ(::chmod((dir_ / "real.pem").c_str(), 0644), 0);  // wanted: 0640
  ASSERT_EQ(::symlink((dir_ / "real.pem").c_str(), (dir_ / "web.pem").c_str()), 0);
  dir_.write("api.crt", kCert + "\n" + kChain + "\n");
  ASSERT_EQ(::chmod((dir_ / "api.crt").c_str(), 0644), 0);
  dir_.write("api.key", kKey + "\n");
  ASSERT_EQ(::chmod((dir_ / "api.key").c_str(), 0600), 0);
  state::Written written;
  base::Context ctx;
  // Learnt as they stand first, as the daemon would.
  PollPlan p = Plan(ctx, *cfg, st, *reader_, &written);
  ASSERT_EQ(p.entries.size(), 2u);
  EXPECT_EQ(p.entries[0].outcome, EntryOutcome::unchanged);
  ASSERT_EQ(p.entries[0].files.size(), 1u);
  EXPECT_EQ(p.entries[0].files[0].path, dir_ / "web.pem");
  EXPECT_EQ(p.entries[0].files[0].drift, "mode of the link's target, left alone");
  EXPECT_EQ(p.entries[0].files[0].change, FileChange::same);
  EXPECT_EQ(p.entries[1].outcome, EntryOutcome::unchanged);
  EXPECT_TRUE(p.entries[1].files.empty());
  EXPECT_TRUE(p.services.empty());
  EXPECT_EQ(PlanExitCode(p, true), 0);

  // A pipe in place of a file that was written: never opened, other content.
  ASSERT_EQ(::unlink((dir_ / "api.key").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ / "api.key").c_str(), 0600), 0);
  written.Files[dir_ / "api.key"] = state::WrittenFile{fsatomic::hexDigest(kKey + "\n"), 0600, 0, 0, 1, 2, 3, 4, 5};
  p = Plan(ctx, *cfg, st, *reader_, &written);
  ASSERT_EQ(p.entries.size(), 2u);
  EXPECT_EQ(p.entries[1].outcome, EntryOutcome::repair);
  ASSERT_EQ(p.entries[1].files.size(), 1u);
  EXPECT_EQ(p.entries[1].files[0].path, dir_ / "api.key");
  EXPECT_EQ(p.entries[1].files[0].drift, "content");
  EXPECT_EQ(p.entries[1].files[0].change, FileChange::differs);
}

}  // namespace
}  // namespace quorvalin::overview
