#include "internal/api/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "internal/api/decode.h"
#include "internal/api/trust.h"
#include "internal/base/text.h"
#include "internal/http/http.h"

namespace quorvalin::api {
namespace {

constexpr size_t kMaxBodySize = 10 * 1024 * 1024;
constexpr size_t kMaxErrorBodySize = 64 * 1024;
constexpr int kMaxRedirects = 10;
constexpr std::string_view kCertPath = "/api/v1/cert";
constexpr std::string_view kTokenHeader = "X-Quorvalin-Token";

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
    // A stated length sizes the buffer once; it is only a hint, bounded by the
    // limit, and a body that turns out longer (or inflated) grows as usual.
    curl_off_t stated = -1;
    if (curl_easy_getinfo(ex->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &stated) == CURLE_OK && stated > 0) {
      ex->body.reserve(std::min(ex->limit, static_cast<size_t>(stated)));
    }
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

}  // namespace

// What the Client keeps for the life of the process: one transfer (its
// connection and TLS sessions stay open between requests), the exchange its
// callbacks fill, and the header lists.
struct Client::Transport {
  std::unique_ptr<http::Transfer> transfer;
  Exchange exchange;
  // Header lists for requests to the base URL's origin and to any other.
  http::Slist sameOrigin;
  http::Slist otherOrigin;
  std::string baseUserinfo;  // "user:password" the lists were made for
  bool baseHasUser = false;
  std::optional<std::string> tokenError;
  // Worked out once: every request the client makes itself goes there.
  std::optional<Origin> baseOrigin;
};

// One request on its way from hop to hop.
struct Client::Request {
  std::string display;           // the URL asked for, password masked
  std::optional<Origin> origin;  // credentials go only there
  curl_slist* originHeaders = nullptr;
  http::Slist ownHeaders;  // when the URL carries other credentials than the base URL
  std::string hopURL;      // the current hop, as sent
  std::string hopDisplay;
  std::optional<Origin> hopOrigin;
};

struct Client::Target {
  std::vector<CertSummary>* list = nullptr;
  CertDetail* detail = nullptr;
};

namespace {

// Builds the header list of a request; credentials are included only for the
// origin they were given for.
base::Result<http::Slist> headerList(const std::string& token, const std::optional<std::string>& userinfo) {
  std::vector<std::string> lines = {"User-Agent: Quorvalin/1.0", "Accept:"};
  if (!token.empty()) lines.push_back(fmt::format("{}: {}", kTokenHeader, token));
  if (userinfo) lines.push_back("Authorization: Basic " + base64(*userinfo));
  auto list = http::HeaderList(lines);
  if (!list) return base::fail("create HTTP client: out of memory");
  return list;
}

// The origin of a URL as libcurl reads it; nullopt when it cannot.
std::optional<Origin> originOfText(const std::string& url) {
  http::URLHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return originOf(u.get());
}

// A URL without what must never go on the wire: user information and fragment.
URL wireForm(URL u) {
  u.HasUser = false;
  u.Username.clear();
  u.Password.reset();
  u.Fragment.reset();
  return u;
}

std::string userinfoOf(const URL& u) { return u.Username + ":" + u.Password.value_or(""); }

}  // namespace

ClientOption WithAgentToken(std::string token) {
  return [trimmed = base::trimSpace(token)](Client& c) { c.token_ = trimmed; };
}

Client::Client(URL baseURL, std::chrono::nanoseconds timeout) : baseURL_(std::move(baseURL)), timeout_(timeout) {}

Client::~Client() = default;

namespace {

// Hands the store to curl: a replaced bundle or directory, or the system's.
void applyTrust(CURL* e, const TrustStore& trust) {
  if (trust.file) curl_easy_setopt(e, CURLOPT_CAINFO, trust.file->empty() ? nullptr : trust.file->c_str());
  if (trust.dir) curl_easy_setopt(e, CURLOPT_CAPATH, trust.dir->c_str());
}

// The options every request of the client is sent with.
void setRequestOptions(CURL* e, const TrustStore& trust, Exchange* exchange) {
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
  applyTrust(e, trust);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, exchange);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, exchange);
}

}  // namespace

base::Result<std::unique_ptr<Client>> New(const std::string& baseURL, std::chrono::nanoseconds timeout,
                                          const std::vector<ClientOption>& options) {
  auto parsed = ParseURL(baseURL);
  if (!parsed) return base::fail(base::wrap("parse base_url", parsed.error()));
  if (parsed->Scheme != "http" && parsed->Scheme != "https") {
    return base::fail(fmt::format("base_url must start with http:// or https:// (got {})", base::quote(parsed->Scheme)));
  }
  // A port alone names no host.
  if (parsed->Host.empty() || parsed->Host[0] == ':') return base::fail("base_url must include a host");

  std::unique_ptr<Client> c(new Client(std::move(*parsed), timeout));
  for (const ClientOption& opt : options) {
    if (opt) opt(*c);
  }

  auto t = std::make_unique<Client::Transport>();
  // Set again before every request (http::Transfer::Renew); the exchange
  // lives as long as the transfer.
  Exchange* exchange = &t->exchange;
  auto transfer = http::Transfer::Create(
      [exchange, trust = TrustStore::FromEnvironment()](CURL* e) { setRequestOptions(e, trust, exchange); });
  if (!transfer) return base::fail(base::wrap("create HTTP client", transfer.error()));
  t->transfer = std::move(*transfer);
  t->exchange.easy = t->transfer->easy();
  if (!validHeaderValue(c->token_)) t->tokenError = fmt::format("invalid value for header \"{}\"", kTokenHeader);
  t->baseHasUser = c->baseURL_.HasUser;
  t->baseUserinfo = userinfoOf(c->baseURL_);
  auto same = headerList(c->token_, t->baseHasUser ? std::optional(t->baseUserinfo) : std::nullopt);
  if (!same) return base::fail(same.error());
  auto other = headerList("", std::nullopt);
  if (!other) return base::fail(other.error());
  t->sameOrigin = std::move(*same);
  t->otherOrigin = std::move(*other);
  t->baseOrigin = originOfText(wireForm(c->baseURL_).String());
  c->transport_ = std::move(t);
  return c;
}

void Client::setWaiting(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  transport_->transfer->setWaiting(std::move(fn));
}

std::string Client::join(const std::vector<std::string>& parts) const { return joinURL(parts).String(); }

URL Client::joinURL(const std::vector<std::string>& parts) const {
  std::string joined;
  auto add = [&joined](std::string_view elem) {
    if (elem.empty()) return;
    if (!joined.empty()) joined.push_back('/');
    joined.append(elem);
  };
  add(baseURL_.Path);
  for (const std::string& p : parts) add(p);
  URL u = baseURL_;
  u.Path = cleanURLPath(joined);
  return u;
}

base::Result<std::vector<CertSummary>> Client::GetActiveSummary(const base::Context& ctx, const std::string& name) {
  std::vector<CertSummary> list;
  Target target{.list = &list};
  if (auto st = fetch(ctx, joinURL({std::string(kCertPath), name}), true, target); !st) return base::fail(st.error());
  return list;
}

base::Result<CertDetail> Client::GetBySerial(const base::Context& ctx, const std::string& name,
                                             const std::string& serial) {
  CertDetail detail;
  Target target{.detail = &detail};
  if (auto st = fetch(ctx, joinURL({std::string(kCertPath), name, serial}), true, target); !st) {
    return base::fail(st.error());
  }
  return detail;
}

base::Status Client::getJSON(const base::Context& ctx, const std::string& url, std::vector<CertSummary>* out) {
  out->clear();
  auto parsed = ParseURL(url);
  if (!parsed) return base::fail(parsed.error());
  Target target{.list = out};
  return fetch(ctx, *parsed, false, target);
}

base::Status Client::getJSON(const base::Context& ctx, const std::string& url, CertDetail* out) {
  *out = CertDetail{};
  auto parsed = ParseURL(url);
  if (!parsed) return base::fail(parsed.error());
  Target target{.detail = out};
  return fetch(ctx, *parsed, false, target);
}

base::Result<Client::Request> Client::prepare(const URL& url, bool fromBase) const {
  const Transport& t = *transport_;
  Request r;
  // Messages name the URL with its password masked.
  r.display = url.String(/*maskPassword=*/true);
  if (t.tokenError) return base::fail(fmt::format("GET {}: {}", r.display, *t.tokenError));

  // Credentials go with the request only to the origin of the URL they came
  // with; the kept header list serves whenever they are the base URL's.
  r.originHeaders = t.sameOrigin.get();
  if (url.HasUser != t.baseHasUser || (url.HasUser && userinfoOf(url) != t.baseUserinfo)) {
    auto h = headerList(token_, url.HasUser ? std::optional(userinfoOf(url)) : std::nullopt);
    if (!h) return base::fail(h.error());
    r.ownHeaders = std::move(*h);
    r.originHeaders = r.ownHeaders.get();
  }

  // Without userinfo or fragment the wire form is the text already built.
  r.hopURL = url.HasUser || url.Fragment ? wireForm(url).String() : r.display;
  r.hopDisplay = r.display;
  if (fromBase && t.baseOrigin) {
    // Only the path differs from the base URL, so the origin is the base's.
    r.origin = t.baseOrigin;
  } else {
    http::URLHandle hop(curl_url());
    if (!hop) return base::fail(fmt::format("GET {}: out of memory", r.display));
    if (CURLUcode rc = curl_url_set(hop.get(), CURLUPART_URL, r.hopURL.c_str(), 0); rc != CURLUE_OK) {
      return base::fail(fmt::format("GET {}: {}", r.display, curl_url_strerror(rc)));
    }
    r.origin = originOf(hop.get());
  }
  r.hopOrigin = r.origin;
  return r;
}

base::Result<long> Client::performHop(Request& r, std::optional<std::chrono::steady_clock::time_point> deadline) {
  Transport& t = *transport_;
  Exchange& ex = t.exchange;
  ex.reset();
  // Every hop starts from a renewed handle (see http::Transfer::Renew).
  CURL* e = t.transfer->Renew();
  const bool sameOrigin = r.origin && r.hopOrigin && *r.origin == *r.hopOrigin;
  curl_easy_setopt(e, CURLOPT_URL, r.hopURL.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, sameOrigin ? r.originHeaders : t.otherOrigin.get());

  const http::Outcome out = t.transfer->Perform(deadline);
  if (out.multiError != CURLM_OK) {
    if (!out.started) return base::fail(fmt::format("GET {}: cannot start the request", r.hopDisplay));
    return base::fail(fmt::format("GET {}: {}", r.hopDisplay, curl_multi_strerror(out.multiError)));
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (!out.finished) {
    const bool reading = ex.headersDone && is2xx(status);
    return base::fail(base::wrap(reading ? "read " + r.display : "GET " + r.hopDisplay, base::canceledError()));
  }
  if (out.result != CURLE_OK && !ex.overLimit) {
    base::Error cause(http::FailureText(out.result, t.transfer->errorText()),
                      out.result == CURLE_OPERATION_TIMEDOUT ? base::Code::kDeadlineExceeded : base::Code::kNone);
    if (!ex.headersDone || isRedirect(status)) return base::fail(base::wrap("GET " + r.hopDisplay, cause));
    if (is2xx(status)) return base::fail(base::wrap("read " + r.display, cause));
    // An error answer cut short still gives its status and what came of its body.
  }
  return status;
}

base::Result<bool> Client::followRedirect(Request& r, long status, int redirects) const {
  char* location = nullptr;
  if (!isRedirect(status) || curl_easy_getinfo(transport_->transfer->easy(), CURLINFO_REDIRECT_URL, &location) !=
                                 CURLE_OK || location == nullptr) {
    return false;
  }
  if (redirects == kMaxRedirects) {
    return base::fail(fmt::format("GET {}: stopped after {} redirects", r.hopDisplay, kMaxRedirects));
  }
  http::URLHandle next(curl_url());
  if (!next) return base::fail(fmt::format("GET {}: out of memory", r.hopDisplay));
  if (CURLUcode rc = curl_url_set(next.get(), CURLUPART_URL, location, CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return base::fail(fmt::format("GET {}: redirect to {}: {}", r.hopDisplay, base::quote(maskPasswordText(location)),
                                  curl_url_strerror(rc)));
  }
  // Credentials are sent only as configured, never as a redirect names them.
  curl_url_set(next.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(next.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(next.get(), CURLUPART_FRAGMENT, nullptr, 0);
  char* nextText = nullptr;
  if (curl_url_get(next.get(), CURLUPART_URL, &nextText, 0) != CURLUE_OK) {
    return base::fail(
        fmt::format("GET {}: redirect to {}: bad URL", r.hopDisplay, base::quote(maskPasswordText(location))));
  }
  std::string nextURL = nextText;
  curl_free(nextText);
  std::optional<Origin> nextOrigin = originOf(next.get());
  if (r.hopOrigin && r.hopOrigin->scheme == "https" && nextOrigin && nextOrigin->scheme == "http") {
    return base::fail(fmt::format("GET {}: refusing redirect from https to http ({})", r.hopDisplay, nextURL));
  }
  r.hopOrigin = std::move(nextOrigin);
  r.hopURL = nextURL;
  r.hopDisplay = std::move(nextURL);
  return true;
}

base::Status Client::finish(const Request& r, long status, Target& target) {
  Exchange& ex = transport_->exchange;
  if (!is2xx(status)) {
    return base::fail(fmt::format("GET {}: status={} body={}", r.display, status, base::quote(ex.body)));
  }
  if (ex.overLimit) return base::fail(fmt::format("GET {}: response too large (>{} bytes)", r.display, kMaxBodySize));
  std::string body;
  body.swap(ex.body);
  base::Status st = target.list != nullptr ? decodeSummaries(body, *target.list) : decodeDetail(body, *target.detail);
  if (!st) return base::fail(base::wrap("decode " + r.display, st.error()));
  return {};
}

base::Status Client::fetch(const base::Context& ctx, const URL& url, bool fromBase, Target& target) {
  std::lock_guard lock(mu_);
  auto req = prepare(url, fromBase);
  if (!req) return base::fail(req.error());

  http::Transfer& transfer = *transport_->transfer;
  transfer.Rearm();
  base::CancelCallback onCancel(ctx, [&transfer] { transfer.Cancel(); });
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout_.count() > 0) deadline = std::chrono::steady_clock::now() + timeout_;

  for (int redirects = 0;; ++redirects) {
    auto status = performHop(*req, deadline);
    if (!status) return base::fail(status.error());
    auto followed = followRedirect(*req, *status, redirects);
    if (!followed) return base::fail(followed.error());
    if (!*followed) return finish(*req, *status, target);
  }
}

}  // namespace quorvalin::api
