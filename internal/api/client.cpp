#include "internal/api/client.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "internal/api/decode.h"
#include "internal/base/text.h"

namespace quorvalin::api {
namespace {

constexpr size_t kMaxBodySize = 10 * 1024 * 1024;
constexpr size_t kMaxErrorBodySize = 64 * 1024;
constexpr int kMaxRedirects = 10;
constexpr std::string_view kCertPath = "/api/v1/cert";
constexpr std::string_view kTokenHeader = "X-Quorvalin-Token";

std::once_flag curlGlobalInit;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct CurlURLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlURL = std::unique_ptr<CURLU, CurlURLDeleter>;

bool is2xx(long status) { return status >= 200 && status <= 299; }
bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                 static_cast<unsigned char>(in[i + 2]);
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(rest == 2 ? kAlphabet[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// A header value may hold no control characters but the tab; anything else
// could end the header and start another.
bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Scheme, host and port: requests to another origin carry no credentials.
struct Origin {
  std::string scheme, host, port;
  friend bool operator==(const Origin&, const Origin&) = default;
};

std::optional<Origin> originOf(CURLU* u) {
  Origin o;
  for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &o.scheme}, std::pair{CURLUPART_HOST, &o.host},
                           std::pair{CURLUPART_PORT, &o.port}}) {
    char* text = nullptr;
    if (curl_url_get(u, part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
    *out = base::toLower(text);
    curl_free(text);
  }
  return o;
}

// The state of one response while libcurl delivers it.
struct Exchange {
  CURL* easy = nullptr;
  bool started = false;   // the first body byte arrived
  bool headersDone = false;  // the final response's header block is complete
  size_t limit = kMaxErrorBodySize;
  bool overLimit = false;
  std::string body;

  void reset() {
    started = false;
    headersDone = false;
    limit = kMaxErrorBodySize;
    overLimit = false;
    // A large body's buffer is not kept between requests.
    std::string().swap(body);
  }
};

size_t onBody(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* ex = static_cast<Exchange*>(userdata);
  size_t n = size * nmemb;
  if (!ex->started) {
    ex->started = true;
    long status = 0;
    curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
    ex->limit = is2xx(status) ? kMaxBodySize : kMaxErrorBodySize;
  }
  // Decoded bytes are counted here, so a compressed body is stopped at the
  // limit, not after it has been inflated in full.
  bool over = n > ex->limit - ex->body.size();
  size_t take = over ? ex->limit - ex->body.size() : n;
  // Grow the buffer no further than the limit, rather than by doubling past it.
  if (ex->body.size() + take > ex->body.capacity()) {
    ex->body.reserve(std::min(ex->limit, std::max(ex->body.capacity() * 2, ex->body.size() + take)));
  }
  ex->body.append(data, take);
  if (over) {
    ex->overLimit = true;
    return 0;
  }
  return n;
}

size_t onHeader(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* ex = static_cast<Exchange*>(userdata);
  size_t n = size * nmemb;
  std::string_view line(data, n);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
    // Informational answers (1xx) come before the real one.
    if (status >= 200) ex->headersDone = true;
  } else if (line.starts_with("HTTP/")) {
    ex->headersDone = false;
  }
  return n;
}

std::string curlText(CURLcode code, const char* errbuf) {
  std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

// The libcurl handles kept for the life of the Client: the easy handle carries
// the settings, the multi handle the open connections and TLS sessions, and
// lets a cancellation wake a transfer that is waiting on the network.
struct Client::Transport {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::atomic<bool> canceled{false};
  Exchange exchange;
  // Header lists for requests to the base URL's origin and to any other.
  Slist sameOrigin;
  Slist otherOrigin;
  std::string baseUserinfo;  // "user:password" the lists were made for
  bool baseHasUser = false;
  std::optional<std::string> tokenError;

  ~Transport() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

struct Client::Target {
  std::vector<CertSummary>* list = nullptr;
  CertDetail* detail = nullptr;
};

namespace {

// Builds the header list of a request; credentials are included only for the
// origin they were given for.
base::Result<Slist> headerList(const std::string& token, const std::optional<std::string>& userinfo) {
  std::vector<std::string> lines = {"User-Agent: Quorvalin/1.0", "Accept:"};
  if (!token.empty()) lines.push_back(fmt::format("{}: {}", kTokenHeader, token));
  if (userinfo) lines.push_back("Authorization: Basic " + base64(*userinfo));
  curl_slist* list = nullptr;
  for (const std::string& l : lines) {
    curl_slist* next = curl_slist_append(list, l.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      return base::fail("create HTTP client: out of memory");
    }
    list = next;
  }
  return Slist(list);
}

std::string userinfoOf(const URL& u) { return u.Username + ":" + u.Password.value_or(""); }

}  // namespace

ClientOption WithAgentToken(std::string token) {
  return [trimmed = base::trimSpace(token)](Client& c) { c.token_ = trimmed; };
}

Client::Client(URL baseURL, std::chrono::nanoseconds timeout) : baseURL_(std::move(baseURL)), timeout_(timeout) {}

Client::~Client() = default;

namespace {

// The trust store is the system's, unless the variables OpenSSL itself reads
// point elsewhere, and they are taken the way OpenSSL takes them: SSL_CERT_FILE
// replaces the default bundle, and a file that cannot be read is skipped, not
// fatal; SSL_CERT_DIR (a colon-separated list) replaces the default directory.
// Handing curl an unreadable file instead would fail every request.
void setTrustStore(CURL* e) {
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    struct stat st{};
    const bool readable = ::stat(file, &st) == 0 && S_ISREG(st.st_mode) && ::access(file, R_OK) == 0;
    curl_easy_setopt(e, CURLOPT_CAINFO, readable ? file : nullptr);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(e, CURLOPT_CAPATH, dir);
  }
}

}  // namespace

base::Result<std::unique_ptr<Client>> New(const std::string& baseURL, std::chrono::nanoseconds timeout,
                                          const std::vector<ClientOption>& options) {
  auto parsed = ParseURL(baseURL);
  if (!parsed) return std::unexpected(base::wrap("parse base_url", parsed.error()));
  if (parsed->Scheme != "http" && parsed->Scheme != "https") {
    return base::fail(fmt::format("base_url must start with http:// or https:// (got {})", base::quote(parsed->Scheme)));
  }
  // A port alone names no host.
  if (parsed->Host.empty() || parsed->Host[0] == ':') return base::fail("base_url must include a host");

  std::unique_ptr<Client> c(new Client(std::move(*parsed), timeout));
  for (const ClientOption& opt : options) {
    if (opt) opt(*c);
  }

  std::call_once(curlGlobalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto t = std::make_unique<Client::Transport>();
  t->easy = curl_easy_init();
  t->multi = curl_multi_init();
  if (t->easy == nullptr || t->multi == nullptr) return base::fail("create HTTP client: libcurl failed to start");
  t->exchange.easy = t->easy;
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, one hop at a time, to decide per hop which
  // headers may go along.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // The path is already clean and encoded; send it exactly as written.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  setTrustStore(e);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t->exchange);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t->exchange);

  if (!validHeaderValue(c->token_)) t->tokenError = fmt::format("invalid value for header \"{}\"", kTokenHeader);
  t->baseHasUser = c->baseURL_.HasUser;
  t->baseUserinfo = userinfoOf(c->baseURL_);
  auto same = headerList(c->token_, t->baseHasUser ? std::optional(t->baseUserinfo) : std::nullopt);
  if (!same) return std::unexpected(same.error());
  auto other = headerList("", std::nullopt);
  if (!other) return std::unexpected(other.error());
  t->sameOrigin = std::move(*same);
  t->otherOrigin = std::move(*other);
  c->transport_ = std::move(t);
  return c;
}

std::string Client::join(const std::vector<std::string>& parts) const {
  std::string joined;
  auto add = [&joined](std::string_view elem) {
    if (elem.empty()) return;
    if (!joined.empty()) joined.push_back('/');
    joined.append(elem);
  };
  add(baseURL_.Path);
  for (const std::string& p : parts) add(p);
  URL u = baseURL_;
  u.Path = cleanPath(joined);
  return u.String();
}

base::Result<std::vector<CertSummary>> Client::GetActiveSummary(const base::Context& ctx, const std::string& name) {
  std::vector<CertSummary> list;
  if (auto st = getJSON(ctx, join({std::string(kCertPath), name}), &list); !st) return std::unexpected(st.error());
  return list;
}

base::Result<CertDetail> Client::GetBySerial(const base::Context& ctx, const std::string& name,
                                             const std::string& serial) {
  CertDetail detail;
  if (auto st = getJSON(ctx, join({std::string(kCertPath), name, serial}), &detail); !st) {
    return std::unexpected(st.error());
  }
  return detail;
}

base::Status Client::getJSON(const base::Context& ctx, const std::string& url, std::vector<CertSummary>* out) {
  out->clear();
  Target target{.list = out};
  return fetch(ctx, url, target);
}

base::Status Client::getJSON(const base::Context& ctx, const std::string& url, CertDetail* out) {
  *out = CertDetail{};
  Target target{.detail = out};
  return fetch(ctx, url, target);
}

base::Status Client::fetch(const base::Context& ctx, const std::string& url, Target& target) {
  auto parsed = ParseURL(url);
  if (!parsed) return std::unexpected(parsed.error());
  // Messages name the URL with its password masked.
  const std::string display = parsed->String(/*maskPassword=*/true);
  URL wire = *parsed;
  wire.HasUser = false;
  wire.Username.clear();
  wire.Password.reset();
  wire.Fragment.reset();

  std::lock_guard lock(mu_);
  Transport& t = *transport_;
  if (t.tokenError) return base::fail(fmt::format("GET {}: {}", display, *t.tokenError));

  // Credentials go with the request only to the origin of the URL they came
  // with; the kept header list serves whenever they are the base URL's.
  Slist ownHeaders;
  curl_slist* originHeaders = t.sameOrigin.get();
  if (parsed->HasUser != t.baseHasUser || (parsed->HasUser && userinfoOf(*parsed) != t.baseUserinfo)) {
    auto h = headerList(token_, parsed->HasUser ? std::optional(userinfoOf(*parsed)) : std::nullopt);
    if (!h) return std::unexpected(h.error());
    ownHeaders = std::move(*h);
    originHeaders = ownHeaders.get();
  }

  CurlURL hop(curl_url());
  if (!hop) return base::fail(fmt::format("GET {}: out of memory", display));
  std::string hopURL = wire.String();
  if (CURLUcode rc = curl_url_set(hop.get(), CURLUPART_URL, hopURL.c_str(), 0); rc != CURLUE_OK) {
    return base::fail(fmt::format("GET {}: {}", display, curl_url_strerror(rc)));
  }
  const std::optional<Origin> origin = originOf(hop.get());
  std::string hopDisplay = display;

  t.canceled.store(false);
  base::CancelCallback onCancel(ctx, [&t] {
    t.canceled.store(true);
    curl_multi_wakeup(t.multi);
  });

  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  Exchange& ex = t.exchange;
  long status = 0;
  for (int redirects = 0;; ++redirects) {
    ex.reset();
    t.errbuf[0] = '\0';
    std::optional<Origin> hopOrigin = originOf(hop.get());
    bool sameOrigin = origin && hopOrigin && *origin == *hopOrigin;
    curl_easy_setopt(t.easy, CURLOPT_URL, hopURL.c_str());
    curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, sameOrigin ? originHeaders : t.otherOrigin.get());
    long timeoutMs = 0;
    if (timeout_.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      timeoutMs = std::max<long>(1, static_cast<long>(left.count()));
    }
    curl_easy_setopt(t.easy, CURLOPT_TIMEOUT_MS, timeoutMs);

    CURLcode result = CURLE_OK;
    bool finished = false;
    if (curl_multi_add_handle(t.multi, t.easy) != CURLM_OK) {
      return base::fail(fmt::format("GET {}: cannot start the request", hopDisplay));
    }
    while (!t.canceled.load()) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(t.multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(t.multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == t.easy) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished) break;
      if (mc == CURLM_OK) mc = curl_multi_poll(t.multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(t.multi, t.easy);
        return base::fail(fmt::format("GET {}: {}", hopDisplay, curl_multi_strerror(mc)));
      }
    }
    // Taking the handle out of a transfer that is still running drops its
    // connection; a finished one stays open for the next request.
    curl_multi_remove_handle(t.multi, t.easy);
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);

    if (!finished) {
      bool reading = ex.headersDone && is2xx(status);
      return std::unexpected(
          base::wrap(fmt::format("{} {}", reading ? "read" : "GET", reading ? display : hopDisplay), base::canceledError()));
    }
    if (result != CURLE_OK && !ex.overLimit) {
      base::Error cause(curlText(result, t.errbuf),
                        result == CURLE_OPERATION_TIMEDOUT ? base::Code::kDeadlineExceeded : base::Code::kNone);
      if (!ex.headersDone || isRedirect(status)) return std::unexpected(base::wrap("GET " + hopDisplay, cause));
      if (is2xx(status)) return std::unexpected(base::wrap("read " + display, cause));
      // An error answer cut short still gives its status and what came of its body.
    }

    char* location = nullptr;
    if (isRedirect(status) && curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location != nullptr) {
      if (redirects == kMaxRedirects) {
        return base::fail(fmt::format("GET {}: stopped after {} redirects", hopDisplay, kMaxRedirects));
      }
      CurlURL next(curl_url());
      if (!next) return base::fail(fmt::format("GET {}: out of memory", hopDisplay));
      if (CURLUcode rc = curl_url_set(next.get(), CURLUPART_URL, location, CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
        return base::fail(fmt::format("GET {}: redirect to {}: {}", hopDisplay, base::quote(maskPasswordText(location)),
                                      curl_url_strerror(rc)));
      }
      // Credentials are sent only as configured, never as a redirect names them.
      curl_url_set(next.get(), CURLUPART_USER, nullptr, 0);
      curl_url_set(next.get(), CURLUPART_PASSWORD, nullptr, 0);
      curl_url_set(next.get(), CURLUPART_FRAGMENT, nullptr, 0);
      char* nextText = nullptr;
      if (curl_url_get(next.get(), CURLUPART_URL, &nextText, 0) != CURLUE_OK) {
        return base::fail(fmt::format("GET {}: redirect to {}: bad URL", hopDisplay, base::quote(maskPasswordText(location))));
      }
      std::string nextURL = nextText;
      curl_free(nextText);
      std::optional<Origin> nextOrigin = originOf(next.get());
      if (hopOrigin && hopOrigin->scheme == "https" && nextOrigin && nextOrigin->scheme == "http") {
        return base::fail(fmt::format("GET {}: refusing redirect from https to http ({})", hopDisplay, nextURL));
      }
      hop = std::move(next);
      hopURL = nextURL;
      hopDisplay = nextURL;
      continue;
    }
    break;
  }

  if (!is2xx(status)) return base::fail(fmt::format("GET {}: status={} body={}", display, status, base::quote(ex.body)));
  if (ex.overLimit) return base::fail(fmt::format("GET {}: response too large (>{} bytes)", display, kMaxBodySize));
  std::string body;
  body.swap(ex.body);
  base::Status st = target.list != nullptr ? decodeSummaries(body, *target.list) : decodeDetail(body, *target.detail);
  if (!st) return std::unexpected(base::wrap("decode " + display, st.error()));
  return {};
}

}  // namespace quorvalin::api
