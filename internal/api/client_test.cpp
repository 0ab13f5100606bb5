#include "internal/api/client.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/text.h"
#include "internal/testing/pattern/pattern.h"
#include "internal/testing/tempdir/tempdir.h"
#include "internal/testing/netutil/netutil.h"

namespace quorvalin::api {
namespace {

using namespace std::chrono_literals;

constexpr size_t kLimit = 10485760;

// Requests to the test servers must not go through a proxy the machine may have
// configured.
[[maybe_unused]] const int kNoProxy = ::setenv("no_proxy", "127.0.0.1", 1) + ::setenv("NO_PROXY", "127.0.0.1", 1);

using tempdir::TempDir;

// Sets or clears an environment variable for a scope.
class EnvGuard {
 public:
  EnvGuard(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

void run(const std::string& command) {
  int rc = std::system((command + " >/dev/null 2>&1").c_str());
  if (rc != 0) throw std::runtime_error("command failed: " + command);
}

// A private CA and server certificates made with the openssl command, once per
// test process.
struct Certs {
  TempDir dir;
  std::string ca, serverCert, serverKey, wrongNameCert, wrongNameKey, otherCA, hashedDir, emptyDir;

  Certs() {
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    auto issue = [&](const std::string& name, const std::string& san) {
      std::ofstream(dir / (name + ".ext")) << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n";
      run("openssl req -new " + ec + " -keyout " + dir / (name + ".key") + " -out " + dir / (name + ".csr") +
          " -subj /CN=" + name);
      run("openssl x509 -req -in " + dir / (name + ".csr") + " -CA " + dir / "ca.pem" + " -CAkey " + dir / "ca.key" +
          " -CAcreateserial -days 2 -out " + dir / (name + ".pem") + " -extfile " + dir / (name + ".ext"));
    };
    run("openssl req -x509 " + ec + " -keyout " + dir / "ca.key" + " -out " + dir / "ca.pem" +
        " -days 2 -subj /CN=quorvalin-test-ca");
    run("openssl req -x509 " + ec + " -keyout " + dir / "other-ca.key" + " -out " + dir / "other-ca.pem" +
        " -days 2 -subj /CN=unrelated-ca");
    issue("server", "IP:127.0.0.1");
    issue("wrongname", "DNS:other.example");
    std::filesystem::create_directory(dir / "hashed");
    std::filesystem::copy_file(dir / "ca.pem", dir / "hashed/ca.pem");
    run("openssl rehash " + dir / "hashed");
    std::filesystem::create_directory(dir / "empty");
    ca = dir / "ca.pem";
    serverCert = dir / "server.pem";
    serverKey = dir / "server.key";
    wrongNameCert = dir / "wrongname.pem";
    wrongNameKey = dir / "wrongname.key";
    otherCA = dir / "other-ca.pem";
    hashedDir = dir / "hashed";
    emptyDir = dir / "empty";
  }

  static const Certs& get() {
    static const Certs certs;
    return certs;
  }
};

// What the server saw of one request.
struct Seen {
  std::string target;
  httplib::Headers headers;
  int remotePort = 0;

  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

// Opened once; handlers that must hang wait on it, and the service opens it
// before stopping so that its threads can end.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 60s, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// A real HTTP or HTTPS server on 127.0.0.1 and a free port.
class Service {
 public:
  enum class TLS { kNone, kServerCert, kWrongName };

  // keepAliveSeconds: how long the server keeps an idle connection open.
  explicit Service(TLS tls = TLS::kNone, int keepAliveSeconds = 5) {
    const Certs* certs = tls == TLS::kNone ? nullptr : &Certs::get();
    if (tls == TLS::kServerCert) {
      srv_ = std::make_unique<httplib::SSLServer>(certs->serverCert.c_str(), certs->serverKey.c_str());
    } else if (tls == TLS::kWrongName) {
      srv_ = std::make_unique<httplib::SSLServer>(certs->wrongNameCert.c_str(), certs->wrongNameKey.c_str());
    } else {
      srv_ = std::make_unique<httplib::Server>();
    }
    scheme_ = tls == TLS::kNone ? "http" : "https";
    srv_->set_keep_alive_max_count(1000);
    srv_->set_keep_alive_timeout(keepAliveSeconds);
    // The server writes head and body apart; without this each answer waits for
    // the client's delayed acknowledgement.
    srv_->set_tcp_nodelay(true);
    srv_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Handler h;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(Seen{req.target, req.headers, req.remote_port});
        h = handler_;
        cv_.notify_all();
      }
      h(req, res);
    });
    port_ = srv_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("bind failed");
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    // stop() does nothing to a server whose accept loop has not started yet.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!srv_->is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }

  ~Service() {
    gate.open();
    srv_->stop();
    thread_.join();
  }

  std::string url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  void handle(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  // Answers every request with this status, content type and body.
  void reply(int status, std::string body, std::string contentType = "application/json") {
    handle([=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, contentType.c_str());
    });
  }

  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Waits until the server has seen n requests.
  bool waitSeen(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return seen_.size() >= n; });
  }

  Gate gate;

 private:
  std::unique_ptr<httplib::Server> srv_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  Handler handler_ = [](const httplib::Request&, httplib::Response& res) { res.set_content("[]", "application/json"); };
  std::vector<Seen> seen_;
};

std::unique_ptr<Client> mustNew(const std::string& base, std::vector<ClientOption> options = {},
                                std::chrono::nanoseconds timeout = 30s) {
  auto c = New(base, timeout, options);
  if (!c) throw std::runtime_error("New(" + base + "): " + c.error().text());
  return std::move(*c);
}

std::string gzip(const std::string& data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}


// ---------------------------------------------------------------------------
// Construction and URLs

TEST(New, RejectsBadBaseURLs) {
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://example.com", "base_url must start with http:// or https:// (got \"ftp\")"},
      {"example.com/certs", "base_url must start with http:// or https:// (got \"\")"},
      {"", "base_url must start with http:// or https:// (got \"\")"},
      {"localhost:8080", "base_url must start with http:// or https:// (got \"localhost\")"},
      {"http:///only/path", "base_url must include a host"},
      {"https://:8443/", "base_url must include a host"},
      {"http:example.com", "base_url must include a host"},
      {"http://[::1/x", "parse base_url: parse \"http://[::1/x\": missing ']' in host"},
      {"http://h:80x/", "parse base_url: parse \"http://h:80x/\": invalid port \":80x\" after host"},
      {"http://u:secret@h b/", "parse base_url: parse \"http://u:xxxxx@h b/\": invalid character \" \" in host name"},
      {"http://h/a%zz", "parse base_url: parse \"http://h/a%zz\": invalid URL escape \"%zz\""},
      {"http://h/%4", "parse base_url: parse \"http://h/%4\": invalid URL escape \"%4\""},
      {"http://u{x}@h/", "parse base_url: parse \"http://u{x}@h/\": invalid userinfo"},
      {"http://h/\n", "parse base_url: parse \"http://h/\\n\": invalid control character in URL"},
      {"://h", "parse base_url: parse \"://h\": missing protocol scheme"},
      {"1http://h", "parse base_url: parse \"1http://h\": first path segment in URL cannot contain colon"},
  };
  for (const auto& [base, want] : cases) {
    auto c = New(base, 10s, {WithAgentToken("t")});
    ASSERT_FALSE(c.has_value()) << base;
    EXPECT_EQ(c.error().text(), want) << base;
  }
}

TEST(New, SkipsEmptyOptionsAndAppliesTheLastToken) {
  Service svc;
  auto c = mustNew(svc.url(), {ClientOption(), WithAgentToken("first"), WithAgentToken(" second ")});
  base::Context ctx;
  ASSERT_TRUE(c->GetActiveSummary(ctx, "x").has_value());
  EXPECT_EQ(svc.seen().at(0).header("X-Quorvalin-Token"), "second");
}

TEST(Join, BuildsCleanEncodedURLs) {
  struct Case {
    std::string base;
    std::vector<std::string> parts;
    std::string want;
  };
  const Case cases[] = {
      {"HTTP://Example.com", {"/api/v1/cert", "web"}, "http://Example.com/api/v1/cert/web"},
      {"http://h/prefix/", {"/api/v1/cert", "web cert"}, "http://h/prefix/api/v1/cert/web%20cert"},
      {"http://h/?tenant=a", {"/api/v1/cert", "a/b", "01"}, "http://h/api/v1/cert/a/b/01?tenant=a"},
      {"http://h", {"/api/v1/cert", "../x"}, "http://h/api/v1/x"},
      {"http://h/p", {"/api/v1/cert", "../../../../etc"}, "http://h/etc"},
      {"http://h//a/./b//", {"/api/v1/cert", "", "n/"}, "http://h/a/b/api/v1/cert/n"},
      {"http://h/a%2Fb%20c/", {"/api/v1/cert", "n"}, "http://h/a/b%20c/api/v1/cert/n"},
      {"http://h", {"/api/v1/cert", "q?#%\xc3\xa9!*'()[]\""}, "http://h/api/v1/cert/q%3F%23%25%C3%A9%21%2A%27%28%29%5B%5D%22"},
      {"http://h", {"/api/v1/cert", "-._~$&+,:;=@"}, "http://h/api/v1/cert/-._~$&+,:;=@"},
      {"http://u%40x:p%3Aw@h:8080/?q=1&r=%2F#top", {"/api/v1/cert", "n"},
       "http://u%40x:p%3Aw@h:8080/api/v1/cert/n?q=1&r=%2F#top"},
      {"http://h?", {"/api/v1/cert", "n"}, "http://h/api/v1/cert/n?"},
      {"https://[::1]:8443", {"/api/v1/cert", "n"}, "https://[::1]:8443/api/v1/cert/n"},
  };
  for (const Case& c : cases) EXPECT_EQ(mustNew(c.base)->join(c.parts), c.want) << c.base;
}

// ---------------------------------------------------------------------------
// Requests as the server sees them

TEST(Requests, PathsQueriesAndBasePaths) {
  Service svc;
  struct Case {
    std::string basePath;
    std::string name;
    std::optional<std::string> serial;
    std::string wantTarget;
  };
  const Case cases[] = {
      {"", "web", std::nullopt, "/api/v1/cert/web"},
      {"/prefix/", "web cert", std::nullopt, "/prefix/api/v1/cert/web%20cert"},
      {"/?tenant=a", "a/b", std::nullopt, "/api/v1/cert/a/b?tenant=a"},
      {"", "../x", std::nullopt, "/api/v1/x"},
      {"/base", "web", "0A:FF", "/base/api/v1/cert/web/0A:FF"},
      {"?tenant=a#frag", "n", "s 1", "/api/v1/cert/n/s%201?tenant=a"},
  };
  for (const Case& c : cases) {
    auto client = mustNew(svc.url() + c.basePath);
    base::Context ctx;
    if (c.serial) {
      svc.reply(200, "{}");
      auto got = client->GetBySerial(ctx, c.name, *c.serial);
      ASSERT_TRUE(got.has_value()) << got.error().text();
    } else {
      svc.reply(200, "[]");
      auto got = client->GetActiveSummary(ctx, c.name);
      ASSERT_TRUE(got.has_value()) << got.error().text();
    }
    EXPECT_EQ(svc.seen().back().target, c.wantTarget) << c.basePath << " " << c.name;
  }
}

TEST(Requests, HeadersAndTokenRules) {
  struct Case {
    std::optional<std::string> token;
    std::optional<std::string> wantToken;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\n ", std::nullopt},
      {"  s3cret \n", "s3cret"},
      {"a b", "a b"},
  };
  for (const Case& c : cases) {
    Service svc;
    std::vector<ClientOption> options;
    if (c.token) options.push_back(WithAgentToken(*c.token));
    auto client = mustNew(svc.url(), options);
    base::Context ctx;
    ASSERT_TRUE(client->GetActiveSummary(ctx, "x").has_value());
    const Seen s = svc.seen().at(0);
    EXPECT_EQ(s.header("X-Quorvalin-Token"), c.wantToken);
    EXPECT_EQ(s.header("User-Agent"), "Quorvalin/1.0");
    EXPECT_EQ(s.header("Accept-Encoding"), "gzip");
    EXPECT_EQ(s.header("Accept"), std::nullopt);
    EXPECT_EQ(s.header("Authorization"), std::nullopt);
  }
}

TEST(Requests, UserInformationIsSentAsBasicAuthorizationAndMasked) {
  Service svc;
  auto client = mustNew("http://al%40ice:p%3Ass@127.0.0.1:" + std::to_string(svc.port()));
  base::Context ctx;
  ASSERT_TRUE(client->GetActiveSummary(ctx, "x").has_value());
  EXPECT_EQ(svc.seen().at(0).header("Authorization"), "Basic YWxAaWNlOnA6c3M=");

  svc.reply(503, "down", "text/plain");
  auto got = client->GetActiveSummary(ctx, "x");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(),
            "GET http://al%40ice:xxxxx@127.0.0.1:" + std::to_string(svc.port()) + "/api/v1/cert/x: status=503 body=\"down\"");
}

// Any control byte but the tab could end the header line or be taken for it,
// so such a token is refused before anything is sent.
TEST(Requests, TokenWithAControlByteIsRefusedBeforeAnyRequest) {
  const struct {
    const char* name;
    std::string token;
  } cases[] = {
      {"CR LF starting a second header", "abc\r\nX-Injected: 1"},
      {"a lone LF", "abc\nX-Injected: 1"},
      {"a lone CR", "abc\rdef"},
      {"DEL", "abc\x7f" "def"},
      {"NUL", std::string("abc\0def", 7)},
      {"another C0 control", "abc\x01" "def"},
      {"ESC", "abc\x1b[0m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service svc;
    auto client = mustNew(svc.url(), {WithAgentToken(c.token)});
    base::Context ctx;
    auto got = client->GetActiveSummary(ctx, "x");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "GET " + svc.url() + "/api/v1/cert/x: invalid value for header \"X-Quorvalin-Token\"");
    auto record = client->GetBySerial(ctx, "x", "1");
    ASSERT_FALSE(record.has_value());
    EXPECT_EQ(record.error().text(),
              "GET " + svc.url() + "/api/v1/cert/x/1: invalid value for header \"X-Quorvalin-Token\"");
    EXPECT_TRUE(svc.seen().empty());
  }
}

// ---------------------------------------------------------------------------
// Answers

TEST(Answers, DecodesRecordsSentCompressedOrNot) {
  Service svc;
  auto client = mustNew(svc.url());
  base::Context ctx;
  const std::string summary =
      R"([{"serial":"01","active":false,"status":"old","managed":true,"expires":null},)"
      R"({"Serial":"02","ACTIVE":true,"status":"live","managed":false,"expires":"2030-01-01T00:00:00Z"}])";
  for (bool compressed : {false, true}) {
    svc.handle([&](const httplib::Request&, httplib::Response& res) {
      if (compressed) {
        res.set_header("Content-Encoding", "gzip");
        res.set_content(gzip(summary), "application/octet-stream");
      } else {
        res.set_content(summary, "application/octet-stream");
      }
    });
    auto got = client->GetActiveSummary(ctx, "web");
    ASSERT_TRUE(got.has_value()) << got.error().text();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].Serial, "01");
    EXPECT_FALSE((*got)[0].Expires.has_value());
    EXPECT_EQ((*got)[1].Serial, "02");
    EXPECT_TRUE((*got)[1].Active);
    EXPECT_EQ((*got)[1].Status, "live");
    EXPECT_EQ((*got)[1].Expires, "2030-01-01T00:00:00Z");
  }

  svc.reply(200, R"({"name":"web","active":true,"serial":"02","cert":"C","chain":"CH","key":"K","status":"s"})");
  auto detail = client->GetBySerial(ctx, "web", "02");
  ASSERT_TRUE(detail.has_value()) << detail.error().text();
  EXPECT_EQ(detail->Name, "web");
  EXPECT_TRUE(detail->Active);
  EXPECT_EQ(detail->Cert, "C");
  EXPECT_EQ(detail->Chain, "CH");
  EXPECT_EQ(detail->Key, "K");
  EXPECT_FALSE(detail->Expires.has_value());
}

// Every status from 200 to 299 is a success whose body is decoded.
TEST(Answers, EveryTwoHundredStatusIsASuccess) {
  Service svc;
  auto client = mustNew(svc.url());
  base::Context ctx;
  for (int status : {200, 201, 203, 250, 299}) {
    SCOPED_TRACE(status);
    svc.reply(status, R"([{"serial":"07","active":true}])");
    auto got = client->GetActiveSummary(ctx, "web");
    ASSERT_TRUE(got.has_value()) << got.error().text();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].Serial, "07");
  }
}

TEST(Answers, BodyErrorsNameTheMaskedURL) {
  Service svc;
  const std::string base = "http://agent:pw@127.0.0.1:" + std::to_string(svc.port());
  const std::string url = "http://agent:xxxxx@127.0.0.1:" + std::to_string(svc.port()) + "/api/v1/cert/web";
  auto client = mustNew(base);
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"empty success body", 200, "", "decode " + url + ": EOF"},
      {"cut short", 200, "[{\"serial\":", "decode " + url + ": unexpected EOF"},
      {"object for a list", 200, "{\"serial\":\"1\"}",
       "decode " + url + ": cannot decode object into a list of certificate summaries"},
      {"member of the wrong type", 200, "[{\"serial\":1}]",
       "decode " + url + ": member \"serial\": cannot decode number into a string"},
      {"letter after the value", 200, "[] x",
       "decode " + url + ": trailing data: invalid character 'x' after top-level value"},
      {"second value", 200, "[]\n{}", "decode " + url + ": trailing data: invalid character '{' after top-level value"},
      {"204 is a success: its empty body is decoded", 204, "", "decode " + url + ": EOF"},
      {"404 body quoted", 404, "no such certificate\n",
       "GET " + url + ": status=404 body=\"no such certificate\\n\""},
      {"500 body quoted byte for byte", 500, "say \"x\"\t\xff",
       "GET " + url + ": status=500 body=\"say \\\"x\\\"\\t\\xff\""},
      {"300, the first status past success, is an error", 300, "choices",
       "GET " + url + ": status=300 body=\"choices\""},
  };
  base::Context ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc.reply(c.status, c.body, "text/plain");
    auto got = client->GetActiveSummary(ctx, "web");
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(Answers, AcceptedBodies) {
  Service svc;
  auto client = mustNew(svc.url());
  base::Context ctx;
  for (const std::string body : {"null", "null\n", "[] \r\n\t\n", "  []"}) {
    svc.reply(200, body);
    auto got = client->GetActiveSummary(ctx, "web");
    ASSERT_TRUE(got.has_value()) << body << ": " << got.error().text();
    EXPECT_TRUE(got->empty());
  }
  svc.reply(200, "null");
  auto detail = client->GetBySerial(ctx, "web", "1");
  ASSERT_TRUE(detail.has_value()) << detail.error().text();
  EXPECT_EQ(detail->Name, "");
}

TEST(Answers, LongErrorBodyIsCutAt64KiB) {
  Service svc;
  std::string body(70000, 'e');
  body[65535] = 'L';
  svc.reply(404, body, "text/plain");
  auto client = mustNew(svc.url());
  base::Context ctx;
  auto got = client->GetActiveSummary(ctx, "web");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "GET " + svc.url() + "/api/v1/cert/web: status=404 body=" + base::quote(body.substr(0, 65536)));
}

TEST(Answers, SizeLimitCountsDecodedBytes) {
  Service svc;
  auto client = mustNew(svc.url());
  base::Context ctx;
  const std::string value = R"([{"serial":"big","active":true}])";
  for (bool compressed : {false, true}) {
    for (size_t size : {kLimit, kLimit + 1}) {
      std::string body = value + std::string(size - value.size(), ' ');
      std::string wire = compressed ? gzip(body) : body;
      svc.handle([&](const httplib::Request&, httplib::Response& res) {
        if (compressed) res.set_header("Content-Encoding", "gzip");
        res.set_content(wire, "application/octet-stream");
      });
      auto got = client->GetActiveSummary(ctx, "web");
      if (size == kLimit) {
        ASSERT_TRUE(got.has_value()) << compressed << ": " << got.error().text();
        ASSERT_EQ(got->size(), 1u);
        EXPECT_EQ((*got)[0].Serial, "big");
      } else {
        ASSERT_FALSE(got.has_value()) << compressed;
        EXPECT_EQ(got.error().text(), "GET " + svc.url() + "/api/v1/cert/web: response too large (>10485760 bytes)");
      }
    }
  }
}

// Answers one connection on 127.0.0.1 with the given bytes, whatever was asked,
// then closes it: for answers no HTTP library would send, such as a
// Content-Length that does not match the body.
class RawAnswer {
 public:
  explicit RawAnswer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("raw answer: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawAnswer() {
    thread_.join();
    ::close(fd_);
  }
  RawAnswer(const RawAnswer&) = delete;
  RawAnswer& operator=(const RawAnswer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    // The client hangs up once it has had enough; that is no failure here.
    for (size_t off = 0; off < answer_.size();) {
      ssize_t n = ::send(conn, answer_.data() + off, answer_.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(conn, SHUT_RDWR);
    ::close(conn);
  }

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The stated length only sizes the buffer: a length beyond the limit (or beyond
// any memory) neither allocates it nor moves the limit.
TEST(Answers, StatedLengthIsOnlyAHint) {
  const std::string value = R"([{"serial":"big","active":true}])";
  const std::string overLimit = value + std::string(kLimit + 1 - value.size(), ' ');
  struct Case {
    std::string name;
    std::string contentLength;
    std::string body;
    std::string wantError;  // empty: the list decodes
  };
  const Case cases[] = {
      {"Exact", std::to_string(value.size()), value, ""},
      {"HonestOverLimit", std::to_string(overLimit.size()), overLimit, "response too large (>10485760 bytes)"},
      {"HugeLieOverLimit", "1099511627776", overLimit, "response too large (>10485760 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawAnswer srv("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + c.contentLength +
                  "\r\nConnection: close\r\n\r\n" + c.body);
    auto client = mustNew(srv.url());
    base::Context ctx;
    auto got = client->GetActiveSummary(ctx, "web");
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ((*got)[0].Serial, "big");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), "GET " + srv.url() + "/api/v1/cert/web: " + c.wantError);
    }
  }
}

// A gzip stream of endless zeros: self-contained deflate blocks of 1 MiB of
// zeros each, so it can be served block after block without ever being held
// (or inflated) whole.
struct GzipBomb {
  std::string head, block;
  GzipBomb() {
    z_stream zs{};
    deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    const std::string zeros(1 << 20, '\0');
    auto next = [&] {
      std::string out(1 << 16, '\0');
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
      zs.avail_in = static_cast<uInt>(zeros.size());
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      deflate(&zs, Z_FULL_FLUSH);
      out.resize(out.size() - zs.avail_out);
      return out;
    };
    head = next();
    block = next();
    std::string again = next();
    deflateEnd(&zs);
    if (again != block) throw std::runtime_error("deflate blocks differ");
  }
};

TEST(Answers, GzipBombIsStoppedAtTheLimit) {
  const GzipBomb bomb;
  // 100 GiB once inflated.
  const size_t blocks = 100 * 1024;
  const size_t total = bomb.head.size() + blocks * bomb.block.size();
  std::atomic<size_t> sent{0};
  std::atomic<bool> cutOff{false};
  Service svc;
  svc.handle([&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
      if (!sink.write(bomb.head.data(), bomb.head.size())) {
        cutOff = true;
        return false;
      }
      sent += bomb.head.size();
      for (size_t i = 0; i < blocks; ++i) {
        if (!sink.write(bomb.block.data(), bomb.block.size())) {
          cutOff = true;
          return false;
        }
        sent += bomb.block.size();
      }
      sink.done();
      return true;
    });
  });
  auto client = mustNew(svc.url());
  base::Context ctx;
  auto got = client->GetActiveSummary(ctx, "bomb");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "GET " + svc.url() + "/api/v1/cert/bomb: response too large (>10485760 bytes)");
  // The server could not hand over the whole stream: the client hung up.
  EXPECT_LT(sent.load(), total);
}

// ---------------------------------------------------------------------------
// Transport failures, time-out and cancellation

TEST(Transport, ConnectionRefusedInLibcurlsWordsWithMaskedPassword) {
  const int port = netutil::closedLoopbackPort();
  auto client = mustNew("http://agent:hunter2@127.0.0.1:" + std::to_string(port));
  base::Context ctx;
  auto got = client->GetActiveSummary(ctx, "web");
  ASSERT_FALSE(got.has_value());
  const std::string prefix = "GET http://agent:xxxxx@127.0.0.1:" + std::to_string(port) +
                             "/api/v1/cert/web: Failed to connect to 127.0.0.1 port " + std::to_string(port);
  EXPECT_EQ(got.error().text().substr(0, prefix.size()), prefix);
  EXPECT_EQ(got.error().text().find("hunter2"), std::string::npos);
  EXPECT_FALSE(base::is(got.error(), base::Code::kCanceled));
}

// A server that answers the first request and then takes every connection
// only to close it: the kept connection is found closed, and the fresh one
// that replaces it fails too (libcurl tries a few fresh ones). That is an
// error, in libcurl's words.
TEST(Transport, FreshConnectionThatFailsIsAnError) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::atomic<int> accepted{0};
  std::thread server([&] {
    for (;;) {
      int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) return;
      // The request is read in full, so that the close is a plain end of
      // the stream rather than a reset.
      char buf[4096];
      std::string request;
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      if (accepted++ == 0) {
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]";
        (void)!::write(c, answer.data(), answer.size());
        // Closed after the answer, with nothing said about it.
        std::this_thread::sleep_for(100ms);
      }
      ::close(c);
    }
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto client = mustNew(url);
  base::Context ctx;
  auto first = client->GetActiveSummary(ctx, "web");
  EXPECT_TRUE(first.has_value()) << first.error().text();
  std::this_thread::sleep_for(300ms);
  auto second = client->GetActiveSummary(ctx, "web");
  ASSERT_FALSE(second.has_value());
  // "Empty reply from server" or "Recv failure: Connection reset by peer",
  // as the close meets the request.
  EXPECT_TRUE(pattern::FullMatch(second.error().text(), "GET " + url + "/api/v1/cert/web: (Empty reply|Recv failure).*"))
      << second.error().text();
  EXPECT_GE(accepted.load(), 2);
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  server.join();
}

TEST(Transport, WholeExchangeTimeOut) {
  Service svc;
  svc.handle([&](const httplib::Request&, httplib::Response& res) {
    svc.gate.wait();
    res.set_content("[]", "application/json");
  });
  auto client = mustNew(svc.url(), {}, 300ms);
  base::Context ctx;
  auto got = client->GetActiveSummary(ctx, "web");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(pattern::FullMatch(got.error().text(), "GET " + svc.url() +
                                                         "/api/v1/cert/web: Operation timed out after [0-9]+ "
                                                         "milliseconds with 0 bytes received"))
      << got.error().text();
  EXPECT_TRUE(base::is(got.error(), base::Code::kDeadlineExceeded));
}

TEST(Transport, CancelEndsARequestInFlight) {
  Service svc;
  svc.handle([&](const httplib::Request&, httplib::Response& res) {
    svc.gate.wait();
    res.set_content("[]", "application/json");
  });
  auto client = mustNew(svc.url(), {}, 1h);
  base::Context ctx;
  std::thread canceler([&] {
    if (svc.waitSeen(1)) ctx.Cancel();
  });
  auto got = client->GetActiveSummary(ctx, "web");
  canceler.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "GET " + svc.url() + "/api/v1/cert/web: context canceled");
  EXPECT_TRUE(base::is(got.error(), base::Code::kCanceled));

  // The client stays usable with a live context.
  svc.handle([](const httplib::Request&, httplib::Response& res) { res.set_content("[]", "application/json"); });
  base::Context fresh;
  auto again = client->GetActiveSummary(fresh, "web");
  EXPECT_TRUE(again.has_value()) << again.error().text();
}

TEST(Transport, CancelWhileReadingTheBody) {
  Service svc;
  svc.handle([&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
      sink.write("[", 1);
      svc.gate.wait();
      return false;
    });
  });
  auto client = mustNew(svc.url(), {}, 1h);
  base::Context ctx;
  std::thread canceler([&] {
    if (svc.waitSeen(1)) ctx.Cancel();
  });
  auto got = client->GetActiveSummary(ctx, "web");
  canceler.join();
  ASSERT_FALSE(got.has_value());
  const std::string text = got.error().text();
  // The cancel may land before or after the answer's head has arrived.
  EXPECT_TRUE(text == "read " + svc.url() + "/api/v1/cert/web: context canceled" ||
              text == "GET " + svc.url() + "/api/v1/cert/web: context canceled")
      << text;
  EXPECT_TRUE(base::is(got.error(), base::Code::kCanceled));
}

TEST(Transport, AlreadyCanceledContextSendsNothing) {
  Service svc;
  auto client = mustNew(svc.url());
  base::Context ctx;
  ctx.Cancel();
  auto got = client->GetBySerial(ctx, "web", "01");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "GET " + svc.url() + "/api/v1/cert/web/01: context canceled");
  EXPECT_TRUE(base::is(got.error(), base::Code::kCanceled));
  EXPECT_TRUE(svc.seen().empty());
  // A new context works again on the same client.
  base::Context fresh;
  EXPECT_TRUE(client->GetActiveSummary(fresh, "web").has_value());
}

TEST(Transport, BodyCutShortIsAReadFailure) {
  Service svc;
  svc.handle([](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("[{\"serial\"", 10);
      return false;
    });
  });
  auto client = mustNew(svc.url());
  base::Context ctx;
  auto got = client->GetActiveSummary(ctx, "web");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(),
            "read " + svc.url() + "/api/v1/cert/web: transfer closed with 90 bytes remaining to read");
}

// ---------------------------------------------------------------------------
// TLS

TEST(TLS, TrustComesFromSSLCertFileOrDir) {
  const Certs& certs = Certs::get();
  Service svc(Service::TLS::kServerCert);
  struct Case {
    std::string name;
    std::optional<std::string> file, dir;
    std::string wantError;  // empty: success
  };
  const Case cases[] = {
      {"file", certs.ca, certs.emptyDir, ""},
      {"dir", certs.otherCA, certs.hashedDir, ""},
      // A file that does not exist is skipped as OpenSSL skips it; the
      // directory still counts.
      {"missing file, dir", certs.emptyDir + "/missing.pem", certs.hashedDir, ""},
      {"missing file, no dir", certs.emptyDir + "/missing.pem", certs.emptyDir,
       "GET " + svc.url() + "/api/v1/cert/web: SSL certificate problem: unable to get local issuer certificate"},
      {"untrusted", certs.otherCA, certs.emptyDir,
       "GET " + svc.url() + "/api/v1/cert/web: SSL certificate problem: unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    EnvGuard file("SSL_CERT_FILE", c.file);
    EnvGuard dir("SSL_CERT_DIR", c.dir);
    auto client = mustNew(svc.url());
    base::Context ctx;
    auto got = client->GetActiveSummary(ctx, "web");
    if (c.wantError.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().text(), c.wantError) << c.name;
    }
  }
}

TEST(TLS, HostNameIsVerified) {
  const Certs& certs = Certs::get();
  Service svc(Service::TLS::kWrongName);
  EnvGuard file("SSL_CERT_FILE", certs.ca);
  auto client = mustNew(svc.url());
  base::Context ctx;
  auto got = client->GetActiveSummary(ctx, "web");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "GET " + svc.url() +
                                    "/api/v1/cert/web: SSL: no alternative certificate subject name matches target "
                                    "host name '127.0.0.1'");
  EXPECT_TRUE(svc.seen().empty());
}

// ---------------------------------------------------------------------------
// Redirects

TEST(Redirects, FollowedWithTheSameStatusCodesAsUsual) {
  Service svc;
  svc.handle([](const httplib::Request& req, httplib::Response& res) {
    if (req.path.starts_with("/api/v1/cert/moved/")) {
      res.status = std::stoi(req.path.substr(std::string("/api/v1/cert/moved/").size()));
      res.set_header("Location", "/api/v1/cert/final");
      return;
    }
    res.set_content(R"([{"serial":"final"}])", "application/json");
  });
  auto client = mustNew(svc.url());
  base::Context ctx;
  for (int status : {301, 302, 303, 307, 308}) {
    auto got = client->GetActiveSummary(ctx, "moved/" + std::to_string(status));
    ASSERT_TRUE(got.has_value()) << status << ": " << got.error().text();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].Serial, "final");
  }
  // Other 3xx answers are not followed, Location or not.
  auto got = client->GetActiveSummary(ctx, "moved/300");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "GET " + svc.url() + "/api/v1/cert/moved/300: status=300 body=\"\"");
}

TEST(Redirects, CredentialsStayWithTheirOrigin) {
  Service a;
  Service b;
  const std::string bURL = b.url();
  a.handle([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/api/v1/cert/same") {
      res.set_redirect("/api/v1/cert/final");
    } else if (req.path == "/api/v1/cert/cross") {
      // The redirect names credentials of its own; they are not used either.
      res.set_redirect("http://evil:stolen@127.0.0.1:" + std::to_string(b.port()) + "/api/v1/cert/final");
    } else if (req.path == "/api/v1/cert/back") {
      res.set_redirect(bURL + "/api/v1/cert/back-home");
    } else {
      res.set_content("[]", "application/json");
    }
  });
  b.handle([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/api/v1/cert/back-home") {
      res.set_redirect("http://127.0.0.1:" + std::to_string(a.port()) + "/api/v1/cert/home");
      return;
    }
    res.set_content("[]", "application/json");
  });
  auto client = mustNew("http://u:pw@127.0.0.1:" + std::to_string(a.port()), {WithAgentToken("tok")});
  base::Context ctx;

  ASSERT_TRUE(client->GetActiveSummary(ctx, "same").has_value());
  auto seenA = a.seen();
  ASSERT_EQ(seenA.size(), 2u);
  EXPECT_EQ(seenA[1].target, "/api/v1/cert/final");
  EXPECT_EQ(seenA[1].header("X-Quorvalin-Token"), "tok");
  EXPECT_EQ(seenA[1].header("Authorization"), "Basic dTpwdw==");

  ASSERT_TRUE(client->GetActiveSummary(ctx, "cross").has_value());
  auto seenB = b.seen();
  ASSERT_EQ(seenB.size(), 1u);
  EXPECT_EQ(seenB[0].target, "/api/v1/cert/final");
  EXPECT_EQ(seenB[0].header("X-Quorvalin-Token"), std::nullopt);
  EXPECT_EQ(seenB[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(seenB[0].header("User-Agent"), "Quorvalin/1.0");

  // Back at the configured origin, the credentials go along again.
  ASSERT_TRUE(client->GetActiveSummary(ctx, "back").has_value());
  seenA = a.seen();
  ASSERT_EQ(seenA.size(), 5u);
  EXPECT_EQ(seenA[4].target, "/api/v1/cert/home");
  EXPECT_EQ(seenA[4].header("X-Quorvalin-Token"), "tok");
  EXPECT_EQ(b.seen().at(1).header("X-Quorvalin-Token"), std::nullopt);
}

TEST(Redirects, AtMostTen) {
  Service svc;
  svc.handle([](const httplib::Request& req, httplib::Response& res) {
    const std::string prefix = "/api/v1/cert/hops/";
    int left = std::stoi(req.path.substr(prefix.size()));
    if (left > 0) {
      res.set_redirect(prefix + std::to_string(left - 1));
      return;
    }
    res.set_content("[]", "application/json");
  });
  auto client = mustNew(svc.url());
  base::Context ctx;
  auto ten = client->GetActiveSummary(ctx, "hops/10");
  EXPECT_TRUE(ten.has_value()) << ten.error().text();
  auto eleven = client->GetActiveSummary(ctx, "hops/11");
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error().text(), "GET " + svc.url() + "/api/v1/cert/hops/1: stopped after 10 redirects");
}

TEST(Redirects, HttpsToHttpIsRefused) {
  const Certs& certs = Certs::get();
  EnvGuard file("SSL_CERT_FILE", certs.ca);
  Service plain;
  Service secure(Service::TLS::kServerCert);
  const std::string target = plain.url() + "/api/v1/cert/final";
  secure.handle([&](const httplib::Request&, httplib::Response& res) { res.set_redirect(target); });
  auto client = mustNew(secure.url(), {WithAgentToken("tok")});
  base::Context ctx;
  auto got = client->GetActiveSummary(ctx, "web");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(),
            "GET " + secure.url() + "/api/v1/cert/web: refusing redirect from https to http (" + target + ")");
  EXPECT_TRUE(plain.seen().empty());
}

TEST(Redirects, OnlyToHttpOrHttps) {
  Service svc;
  svc.handle([](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1/x"); });
  auto client = mustNew(svc.url());
  base::Context ctx;
  auto got = client->GetActiveSummary(ctx, "web");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "GET ftp://127.0.0.1/x: Protocol \"ftp\" not supported or disabled in libcurl");
}

// ---------------------------------------------------------------------------
// One connection for the life of the client

TEST(Connection, HundredRequestsShareOneConnection) {
  const Certs& certs = Certs::get();
  EnvGuard file("SSL_CERT_FILE", certs.ca);
  for (auto tls : {Service::TLS::kNone, Service::TLS::kServerCert}) {
    Service svc(tls);
    auto client = mustNew(svc.url(), {WithAgentToken("tok")});
    base::Context ctx;
    for (int i = 0; i < 100; ++i) {
      if (i % 2 == 0) {
        svc.reply(200, R"([{"serial":"1","active":true}])");
        auto got = client->GetActiveSummary(ctx, "web");
        ASSERT_TRUE(got.has_value()) << got.error().text();
      } else {
        svc.reply(200, R"({"name":"web","serial":"1"})");
        auto got = client->GetBySerial(ctx, "web", "1");
        ASSERT_TRUE(got.has_value()) << got.error().text();
      }
    }
    std::set<int> ports;
    for (const Seen& s : svc.seen()) ports.insert(s.remotePort);
    EXPECT_EQ(svc.seen().size(), 100u);
    EXPECT_EQ(ports.size(), 1u) << svc.url();
  }
}

// A server that closes idle kept-alive connections, as nginx does after its
// keepalive_timeout (here a relay in front of the test server closes them
// between requests, at both ends): each request after the close goes out on a
// fresh connection without an error, however many times it happens in a row.
// Over TLS the close is not always seen before the request is sent, so a
// request may go out on the dead connection first and be sent again.
TEST(Connection, ConnectionsTheServerClosedAreReplacedQuietly) {
  const Certs& certs = Certs::get();
  EnvGuard file("SSL_CERT_FILE", certs.ca);
  constexpr int kRequests = 12;
  for (const auto& [tls, scheme] : {std::pair{Service::TLS::kNone, "http"}, std::pair{Service::TLS::kServerCert, "https"}}) {
    SCOPED_TRACE(scheme);
    Service svc(tls);
    svc.reply(200, R"([{"serial":"1","active":true}])");
    netutil::Relay relay(svc.port());
    auto client = mustNew(std::string(scheme) + "://127.0.0.1:" + std::to_string(relay.port()));
    base::Context ctx;
    std::vector<std::string> errors;
    for (int i = 0; i < kRequests; ++i) {
      if (i > 0) relay.CloseAll();
      auto got = client->GetActiveSummary(ctx, "web");
      if (!got) errors.push_back(std::to_string(i) + ": " + got.error().text());
    }
    EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
    // Every request needed a new connection: the closes did reach the client.
    EXPECT_EQ(relay.Accepted(), kRequests);
    EXPECT_EQ(svc.seen().size(), static_cast<size_t>(kRequests));
  }
}

TEST(Connection, ConcurrentCallersAreSerialised) {
  Service svc;
  svc.handle([](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.path.substr(std::string("/api/v1/cert/").size());
    res.set_content(R"([{"serial":")" + name + R"("}])", "application/json");
  });
  auto client = mustNew(svc.url());
  base::Context ctx;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string name = "n" + std::to_string(t) + "-" + std::to_string(i);
        auto got = client->GetActiveSummary(ctx, name);
        if (got.has_value() && got->size() == 1 && (*got)[0].Serial == name) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 100);
}

// ---------------------------------------------------------------------------
// Batches: several requests side by side

namespace batch {

// What a lone request or a batch gave for one request, as text.
std::string outcome(const base::Result<std::vector<CertSummary>>& r) {
  if (!r) return "error: " + r.error().text();
  std::string out = "list:";
  for (const CertSummary& s : *r) out += " " + s.Serial + (s.Active ? "*" : "");
  return out;
}
std::string outcome(const base::Result<CertDetail>& r) {
  if (!r) return "error: " + r.error().text();
  return "record: " + r->Name + "/" + r->Serial + " " + r->Cert;
}


}  // namespace batch

// Each answer of a batch is what a lone request gives, whatever it is, in the
// order asked, and each name is asked for once.
TEST(Batch, EachAnswerIsTheLoneRequestsOwn) {
  Service svc;
  std::string big(kLimit + 1, ' ');
  big[0] = '[';
  big[1] = ']';
  svc.handle([&](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.path.substr(std::string("/api/v1/cert/").size());
    if (name == "ok" || name.starts_with("n")) {
      res.set_content(R"([{"serial":")" + name + R"(","active":true}])", "application/json");
    } else if (name == "missing") {
      res.status = 404;
      res.set_content("no such certificate", "text/plain");
    } else if (name == "down") {
      res.status = 503;
      res.set_content("maintenance", "text/plain");
    } else if (name == "garbled") {
      res.set_content("{not json", "application/json");
    } else if (name == "trailing") {
      res.set_content("[] x", "application/json");
    } else if (name == "empty") {
      res.set_content("", "application/json");
    } else if (name == "huge") {
      res.set_content(big, "application/json");
    } else if (name == "moved") {
      res.status = 302;
      res.set_header("Location", "/api/v1/cert/ok");
    } else if (name == "loop") {
      res.status = 307;
      res.set_header("Location", "/api/v1/cert/loop");
    } else if (name == "ok/S1") {
      res.set_content(R"({"name":"ok","serial":"S1","active":true,"cert":"C1"})", "application/json");
    } else {
      res.status = 418;
    }
  });
  const std::vector<std::string> names = {"ok",   "missing", "down",  "garbled", "trailing", "empty", "huge",
                                          "moved", "loop",   "n1",    "n2",      "n3",       "n4",    "n5"};
  auto lone = mustNew(svc.url());
  base::Context ctx;
  std::vector<std::string> want;
  for (const std::string& n : names) want.push_back(batch::outcome(lone->GetActiveSummary(ctx, n)));
  for (int parallel : {1, 4, 64}) {
    SCOPED_TRACE(parallel);
    auto client = mustNew(svc.url(), {WithParallel(parallel)});
    const size_t before = svc.seen().size();
    auto got = client->GetActiveSummaries(ctx, names);
    ASSERT_EQ(got.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(batch::outcome(got[i]), want[i]) << names[i];
    std::map<std::string, int> asked;
    const auto seen = svc.seen();
    for (size_t i = before; i < seen.size(); ++i) ++asked[seen[i].target];
    for (const std::string& n : names) {
      // A redirect loop asks its one URL eleven times, as a lone request does;
      // "ok" is asked for itself and as the target of "moved".
      EXPECT_EQ(asked["/api/v1/cert/" + n], n == "loop" ? 11 : n == "ok" ? 2 : 1) << n;
    }
    auto records = client->GetBySerials(ctx, {{"ok", "S1"}, {"ok", "S2"}, {"ok", "S1"}});
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(batch::outcome(records[0]), batch::outcome(lone->GetBySerial(ctx, "ok", "S1")));
    EXPECT_EQ(batch::outcome(records[1]), batch::outcome(lone->GetBySerial(ctx, "ok", "S2")));
    EXPECT_EQ(batch::outcome(records[2]), batch::outcome(records[0]));
  }
}

// The requests of a batch share connections: one HTTP/1.1 connection per
// request in flight at most, never one per request.
TEST(Batch, AtMostParallelConnections) {
  EnvGuard trust("SSL_CERT_FILE", Certs::get().ca);
  for (Service::TLS tls : {Service::TLS::kNone, Service::TLS::kServerCert}) {
    Service svc(tls);
    SCOPED_TRACE(svc.url());
    svc.handle([](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(20ms);
      res.set_content("[]", "application/json");
    });
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) names.push_back("n" + std::to_string(i));
    auto client = mustNew(svc.url(), {WithParallel(4)});
    base::Context ctx;
    for (const auto& r : client->GetActiveSummaries(ctx, names)) EXPECT_TRUE(r.has_value()) << r.error().text();
    std::set<int> ports;
    for (const Seen& s : svc.seen()) ports.insert(s.remotePort);
    EXPECT_EQ(svc.seen().size(), names.size());
    EXPECT_GE(ports.size(), 2u);
    EXPECT_LE(ports.size(), 4u);
  }
}

// A service that takes connections and never answers costs one time-out per
// batch: the requests not yet started fail at once, each naming its own URL
// and the first failure. Until BeginPoll, a lone request is cut short too.
TEST(Batch, ARequestWithoutAnswerStopsTheOnesNotStarted) {
  netutil::SilentServer silent;
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) names.push_back("n" + std::to_string(i));
  auto client = mustNew(silent.url(), {WithParallel(3)}, 300ms);
  base::Context ctx;
  for (int poll = 1; poll <= 2; ++poll) {
    SCOPED_TRACE(poll);
    client->BeginPoll();
    auto got = client->GetActiveSummaries(ctx, names);
    ASSERT_EQ(got.size(), names.size());
    const std::string timedOut = "Operation timed out after [0-9]+ milliseconds with 0 bytes received";
    for (size_t i = 0; i < names.size(); ++i) {
      ASSERT_FALSE(got[i].has_value());
      const std::string url = silent.url() + "/api/v1/cert/" + names[i];
      const std::string want =
          i < 3 ? "GET " + url + ": " + timedOut
                : "GET " + url + ": not sent: the certificate service failed earlier in this poll: " + timedOut;
      EXPECT_TRUE(pattern::FullMatch(got[i].error().text(), want)) << got[i].error().text();
      EXPECT_TRUE(base::is(got[i].error(), base::Code::kDeadlineExceeded));
    }
    EXPECT_EQ(silent.accepted(), 3u * poll);
    auto lone = client->GetBySerial(ctx, "n0", "S1");
    ASSERT_FALSE(lone.has_value());
    EXPECT_TRUE(pattern::FullMatch(lone.error().text(), "GET " + silent.url() +
                                                            "/api/v1/cert/n0/S1: not sent: the certificate service "
                                                            "failed earlier in this poll: " + timedOut))
        << lone.error().text();
  }
}

// What trips the short cut and what does not: a refused connection does;
// any HTTP answer does not, and one after the other nothing is cut short.
TEST(Batch, OnlyAFailureWithoutAnswerTripsTheShortCut) {
  Service svc;
  std::atomic<int> status{500};
  svc.handle([&](const httplib::Request&, httplib::Response& res) {
    res.status = status.load();
    res.set_content("busy", "text/plain");
  });
  const std::string refused = "http://127.0.0.1:" + std::to_string(netutil::closedLoopbackPort());
  struct Case {
    std::string label;
    std::string url;
    int status;
    int parallel;
    size_t firstCut;  // the first item cut short; names.size() for none
  };
  const std::vector<Case> cases = {
      {"500", svc.url(), 500, 4, 10}, {"503", svc.url(), 503, 4, 10},  {"404", svc.url(), 404, 4, 10},
      {"refused", refused, 0, 4, 4},  {"refused one by one", refused, 0, 1, 10},
  };
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) names.push_back("n" + std::to_string(i));
  base::Context ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    status = c.status;
    auto client = mustNew(c.url, {WithParallel(c.parallel)});
    const size_t before = svc.seen().size();
    auto got = client->GetActiveSummaries(ctx, names);
    for (size_t i = 0; i < names.size(); ++i) {
      ASSERT_FALSE(got[i].has_value());
      const std::string url = c.url + "/api/v1/cert/" + names[i];
      const std::string text = got[i].error().text();
      if (c.status != 0) {
        EXPECT_EQ(text, "GET " + url + ": status=" + std::to_string(c.status) + " body=\"busy\"");
      } else if (i < c.firstCut) {
        EXPECT_TRUE(pattern::FullMatch(text, "GET " + url + ": Failed to connect to .*")) << text;
      } else {
        EXPECT_TRUE(pattern::FullMatch(
            text, "GET " + url + ": not sent: the certificate service failed earlier in this poll: Failed to connect.*"))
            << text;
      }
    }
    if (c.status != 0) {
      EXPECT_EQ(svc.seen().size() - before, names.size());
    }
  }
}

// A stop ends every transfer in flight at once and sends nothing more.
TEST(Batch, CancelEndsEveryTransfer) {
  netutil::SilentServer silent;
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) names.push_back("n" + std::to_string(i));
  auto client = mustNew(silent.url(), {WithParallel(4)}, 1h);
  base::Context ctx;
  std::thread canceler([&] {
    for (int i = 0; i < 1000 && silent.accepted() < 4; ++i) std::this_thread::sleep_for(10ms);
    ctx.Cancel();
  });
  auto got = client->GetActiveSummaries(ctx, names);
  canceler.join();
  EXPECT_EQ(silent.accepted(), 4u);
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_FALSE(got[i].has_value());
    EXPECT_EQ(got[i].error().text(), "GET " + silent.url() + "/api/v1/cert/" + names[i] + ": context canceled");
    EXPECT_TRUE(base::is(got[i].error(), base::Code::kCanceled));
  }
}

// Bodies in flight are bounded: sixteen answers of 4 MiB, eight at a time,
// hold no more than a few of them at once, and every one arrives whole.
TEST(Batch, BodiesInFlightAreBounded) {
  Service svc;
  const size_t size = 4 << 20;
  static const std::string body = [&] {
    std::string b(size, ' ');
    const std::string head = R"([{"serial":"S1","active":true}])";
    b.replace(0, head.size(), head);
    return b;
  }();
  svc.handle([](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body.size(), "application/json", [](size_t offset, size_t length, httplib::DataSink& sink) {
      sink.write(body.data() + offset, std::min<size_t>(length, 64 << 10));
      return true;
    });
  });
  std::vector<std::string> names;
  for (int i = 0; i < 16; ++i) names.push_back("n" + std::to_string(i));
  auto client = mustNew(svc.url(), {WithParallel(8)});
  base::Context ctx;
  for (const auto& r : client->GetActiveSummaries(ctx, names)) {
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(batch::outcome(r), "list: S1*");
  }
  // Two bodies fit the budget together, so two are received side by side; a
  // third waits.
  EXPECT_GE(client->bodyPeak(), 2 * size);
  EXPECT_LE(client->bodyPeak(), kLimit + 2 * size);
}

}  // namespace
}  // namespace quorvalin::api
