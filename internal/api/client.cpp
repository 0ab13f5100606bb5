#include "internal/api/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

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

}  // namespace

namespace detail {

// What the bodies of a batch's transfers may hold at once. The oldest
// transfer receiving a body (the leader) may always grow, so the batch never
// stalls; any other that would pass the limit waits, paused, until a body is
// done with.
struct BodyBudget {
  size_t limit = 0;
  size_t held = 0;               // capacity of the bodies in flight
  std::set<uint64_t> receiving;  // start order of the transfers holding a body
  bool freed = false;            // a body was given back since the last look
  size_t peak = 0;               // the most held at once
};

// The state of one response while libcurl delivers it.
struct Exchange {
  CURL* easy = nullptr;
  bool started = false;      // the first body byte arrived
  bool headersDone = false;  // the final response's header block is complete
  size_t limit = kMaxErrorBodySize;
  size_t hint = 0;  // the stated length, bounded by the limit, until the first reserve
  bool overLimit = false;
  std::string body;
  // Batches only: the budget the body counts against, what of it the body
  // holds, the transfer's start order and whether it waits for room.
  BodyBudget* budget = nullptr;
  size_t counted = 0;
  uint64_t seq = 0;
  bool paused = false;

  // Gives the body's room in the budget back, the body staying as it is.
  void release() {
    if (budget == nullptr) return;
    budget->held -= counted;
    counted = 0;
    if (budget->receiving.erase(seq) > 0) budget->freed = true;
  }
  // Gives the body's memory back, to the budget as well.
  void dropBody() {
    release();
    // A large body's buffer is not kept between requests.
    std::string().swap(body);
  }
  void reset() {
    dropBody();
    started = false;
    headersDone = false;
    limit = kMaxErrorBodySize;
    hint = 0;
    overLimit = false;
    paused = false;
  }
  // Whether the body may grow to `capacity`: always for the oldest transfer
  // receiving a body, else while the budget has room.
  bool admit(size_t capacity) {
    if (budget == nullptr) return true;
    budget->receiving.insert(seq);
    return budget->held - counted + capacity <= budget->limit || *budget->receiving.begin() == seq;
  }
  // Counts the body's buffer as it now is.
  void account() {
    if (budget == nullptr) return;
    budget->held += body.capacity() - counted;
    counted = body.capacity();
    budget->peak = std::max(budget->peak, budget->held);
  }
};

}  // namespace detail

namespace {

using detail::BodyBudget;
using detail::Exchange;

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
      ex->hint = std::min(ex->limit, static_cast<size_t>(stated));
    }
  }
  // Decoded bytes are counted here, so a compressed body is stopped at the
  // limit, not after it has been inflated in full.
  bool over = n > ex->limit - ex->body.size();
  size_t take = over ? ex->limit - ex->body.size() : n;
  // Grow the buffer no further than the limit, rather than by doubling past it.
  if (ex->body.size() + take > ex->body.capacity()) {
    const size_t next = std::min(ex->limit, std::max({ex->body.capacity() * 2, ex->body.size() + take, ex->hint}));
    if (!ex->admit(next)) {
      // libcurl keeps the data and hands it over again once the transfer is
      // let go on.
      ex->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    ex->body.reserve(next);
    ex->account();
    ex->hint = 0;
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
  // The options every request is sent with, for the handles of a batch.
  std::function<void(CURL*, Exchange*)> requestOptions;
  // A batch's handles, made for it and released after it.
  http::Multi multi;
  std::vector<std::unique_ptr<Slot>> slots;
  uint64_t started = 0;  // transfers started by batches, for the body budget's order
  // The first failure without an HTTP answer of each origin since BeginPoll.
  std::vector<std::pair<Origin, base::Error>> failedOrigins;
  size_t bodyPeak = 0;  // the most body bytes a batch held at once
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

// One transfer of a batch.
struct Client::Slot {
  http::Easy easy;
  Exchange exchange;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool busy = false;
  size_t item = 0;
  int redirects = 0;
  std::optional<Request> request;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// The requests of one batch: their URLs, targets and outcomes, in order.
struct Client::Batch {
  std::vector<URL> urls;
  std::vector<Target> targets;
  std::vector<base::Status> results;
  size_t next = 0;     // the first item not yet taken
  size_t running = 0;  // slots busy
  BodyBudget budget;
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

ClientOption WithParallel(int64_t n) {
  return [n](Client& c) { c.parallel_ = n > 1 ? static_cast<size_t>(n) : 1; };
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
    return base::fail(
        fmt::format("base_url must start with http:// or https:// (got {})", base::quote(parsed->Scheme)));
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
  t->requestOptions = [trust = TrustStore::FromEnvironment()](CURL* e, Exchange* ex) {
    setRequestOptions(e, trust, ex);
  };
  auto transfer = http::Transfer::Create([exchange, t = t.get()](CURL* e) { t->requestOptions(e, exchange); });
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

void Client::setHop(CURL* e, const Request& r) const {
  const bool sameOrigin = r.origin && r.hopOrigin && *r.origin == *r.hopOrigin;
  curl_easy_setopt(e, CURLOPT_URL, r.hopURL.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, sameOrigin ? r.originHeaders : transport_->otherOrigin.get());
}

base::Error Client::canceledHop(const Request& r, CURL* e, const Exchange& ex) {
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  const bool reading = ex.headersDone && is2xx(status);
  return base::wrap(reading ? "read " + r.display : "GET " + r.hopDisplay, base::canceledError());
}

base::Result<long> Client::classifyHop(Request& r, CURL* e, const Exchange& ex, CURLcode result, const char* errbuf) {
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (result != CURLE_OK && !ex.overLimit) {
    base::Error cause(http::FailureText(result, errbuf),
                      result == CURLE_OPERATION_TIMEDOUT ? base::Code::kDeadlineExceeded : base::Code::kNone);
    if (!ex.headersDone) {
      // No answer came: the requests after this one to the same origin would
      // most likely wait or fail the same way.
      if (parallel_ > 1 && r.hopOrigin && !shortCut(r)) transport_->failedOrigins.emplace_back(*r.hopOrigin, cause);
      return base::fail(base::wrap("GET " + r.hopDisplay, cause));
    }
    if (isRedirect(status)) return base::fail(base::wrap("GET " + r.hopDisplay, cause));
    if (is2xx(status)) return base::fail(base::wrap("read " + r.display, cause));
    // An error answer cut short still gives its status and what came of its body.
  }
  return status;
}

std::optional<base::Error> Client::shortCut(const Request& r) const {
  const std::optional<Origin>& origin = r.hopOrigin;
  if (!origin) return std::nullopt;
  for (const auto& [failed, cause] : transport_->failedOrigins) {
    if (failed == *origin) {
      return base::wrap("GET " + r.hopDisplay + ": not sent: the certificate service failed earlier in this poll",
                        cause);
    }
  }
  return std::nullopt;
}

base::Result<long> Client::performHop(Request& r, std::optional<std::chrono::steady_clock::time_point> deadline) {
  Transport& t = *transport_;
  Exchange& ex = t.exchange;
  ex.reset();
  // Every hop starts from a renewed handle (see http::Transfer::Renew).
  CURL* e = t.transfer->Renew();
  setHop(e, r);
  const http::Outcome out = t.transfer->Perform(deadline);
  if (out.multiError != CURLM_OK) {
    if (!out.started) return base::fail(fmt::format("GET {}: cannot start the request", r.hopDisplay));
    return base::fail(fmt::format("GET {}: {}", r.hopDisplay, curl_multi_strerror(out.multiError)));
  }
  if (!out.finished) return base::fail(canceledHop(r, e, ex));
  return classifyHop(r, e, ex, out.result, t.transfer->errorText());
}

base::Result<bool> Client::followRedirect(Request& r, CURL* e, long status, int redirects) const {
  char* location = nullptr;
  if (!isRedirect(status) || curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
      location == nullptr) {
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

base::Status Client::finish(const Request& r, long status, Exchange& ex, Target& target) {
  if (!is2xx(status)) {
    return base::fail(fmt::format("GET {}: status={} body={}", r.display, status, base::quote(ex.body)));
  }
  if (ex.overLimit) return base::fail(fmt::format("GET {}: response too large (>{} bytes)", r.display, kMaxBodySize));
  std::string body;
  body.swap(ex.body);
  // The body is decoded, then freed, here: its room goes back now.
  ex.release();
  base::Status st = target.list != nullptr ? decodeSummaries(body, *target.list) : decodeDetail(body, *target.detail);
  if (!st) return base::fail(base::wrap("decode " + r.display, st.error()));
  return {};
}

base::Status Client::fetch(const base::Context& ctx, const URL& url, bool fromBase, Target& target) {
  std::lock_guard lock(mu_);
  auto req = prepare(url, fromBase);
  if (!req) return base::fail(req.error());
  if (auto skipped = shortCut(*req)) return base::fail(*skipped);

  http::Transfer& transfer = *transport_->transfer;
  transfer.Rearm();
  base::CancelCallback onCancel(ctx, [&transfer] { transfer.Cancel(); });
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout_.count() > 0) deadline = std::chrono::steady_clock::now() + timeout_;

  for (int redirects = 0;; ++redirects) {
    auto status = performHop(*req, deadline);
    if (!status) return base::fail(status.error());
    auto followed = followRedirect(*req, transfer.easy(), *status, redirects);
    if (!followed) return base::fail(followed.error());
    if (!*followed) return finish(*req, *status, transport_->exchange, target);
  }
}

size_t Client::bodyPeak() const {
  std::lock_guard lock(mu_);
  return transport_->bodyPeak;
}

void Client::BeginPoll() {
  std::lock_guard lock(mu_);
  transport_->failedOrigins.clear();
}

std::vector<base::Result<std::vector<CertSummary>>> Client::GetActiveSummaries(const base::Context& ctx,
                                                                               const std::vector<std::string>& names) {
  std::vector<std::vector<CertSummary>> lists(names.size());
  Batch batch;
  for (size_t i = 0; i < names.size(); ++i) {
    batch.urls.push_back(joinURL({std::string(kCertPath), names[i]}));
    batch.targets.push_back(Target{.list = &lists[i]});
  }
  fetchAll(ctx, batch);
  std::vector<base::Result<std::vector<CertSummary>>> out;
  out.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    if (batch.results[i]) {
      out.emplace_back(std::move(lists[i]));
    } else {
      out.emplace_back(base::fail(batch.results[i].error()));
    }
  }
  return out;
}

std::vector<base::Result<CertDetail>> Client::GetBySerials(
    const base::Context& ctx, const std::vector<std::pair<std::string, std::string>>& keys) {
  std::vector<CertDetail> details(keys.size());
  Batch batch;
  for (size_t i = 0; i < keys.size(); ++i) {
    batch.urls.push_back(joinURL({std::string(kCertPath), keys[i].first, keys[i].second}));
    batch.targets.push_back(Target{.detail = &details[i]});
  }
  fetchAll(ctx, batch);
  std::vector<base::Result<CertDetail>> out;
  out.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (batch.results[i]) {
      out.emplace_back(std::move(details[i]));
    } else {
      out.emplace_back(base::fail(batch.results[i].error()));
    }
  }
  return out;
}

void Client::fetchAll(const base::Context& ctx, Batch& batch) {
  batch.results.assign(batch.urls.size(), base::Status{});
  if (parallel_ <= 1 || batch.urls.size() <= 1) {
    for (size_t i = 0; i < batch.urls.size(); ++i) {
      batch.results[i] = fetch(ctx, batch.urls[i], true, batch.targets[i]);
    }
    return;
  }
  std::lock_guard lock(mu_);
  fetchSideBySide(ctx, batch);
}

namespace {

// At most about two of the largest bodies are held at once, whatever the
// number of transfers: the leader's and what the others hold below that.
constexpr size_t kBodiesInFlight = kMaxBodySize;

}  // namespace

bool Client::startHop(Slot& s, Batch& batch) {
  Transport& t = *transport_;
  CURL* e = s.easy.get();
  s.exchange.reset();
  s.errbuf[0] = '\0';
  // A handle renewed at every hop counts libcurl's resends from zero (see
  // http::Transfer::Renew).
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.errbuf);
  t.requestOptions(e, &s.exchange);
  // Over TLS, wait for the first connection to tell (by ALPN) whether it
  // multiplexes rather than open one per request at once. Plain HTTP is
  // HTTP/1.1 here: waiting would only hold every request back until the
  // first answer.
  const bool tls = s.request->hopOrigin && s.request->hopOrigin->scheme == "https";
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, tls ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_PRIVATE, &s);
  setHop(e, *s.request);
  long timeoutMs = 0;
  if (s.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*s.deadline - std::chrono::steady_clock::now());
    timeoutMs = std::max<long>(1, static_cast<long>(left.count()));
  }
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs);
  if (curl_multi_add_handle(t.multi.get(), e) != CURLM_OK) {
    batch.results[s.item] = base::fail(fmt::format("GET {}: cannot start the request", s.request->hopDisplay));
    return false;
  }
  return true;
}

void Client::completeHop(Slot& s, Batch& batch, CURLcode result) {
  CURL* e = s.easy.get();
  Request& r = *s.request;
  base::Status done;
  auto status = classifyHop(r, e, s.exchange, result, s.errbuf);
  if (!status) {
    done = base::fail(status.error());
  } else if (auto followed = followRedirect(r, e, *status, s.redirects); !followed) {
    done = base::fail(followed.error());
  } else if (*followed) {
    ++s.redirects;
    if (startHop(s, batch)) return;
    done = batch.results[s.item];
  } else {
    done = finish(r, *status, s.exchange, batch.targets[s.item]);
  }
  batch.results[s.item] = std::move(done);
  s.exchange.reset();
  s.request.reset();
  s.busy = false;
  --batch.running;
}

void Client::fetchSideBySide(const base::Context& ctx, Batch& batch) {
  Transport& t = *transport_;
  if (!t.multi) {
    t.multi.reset(curl_multi_init());
    if (t.multi) {
      // HTTP/1.1 needs a connection per request in flight; HTTP/2 carries
      // them all as streams of one.
      curl_multi_setopt(t.multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(parallel_));
      curl_multi_setopt(t.multi.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    }
    for (size_t i = 0; t.multi && i < parallel_; ++i) {
      auto slot = std::make_unique<Slot>();
      slot->easy.reset(curl_easy_init());
      if (!slot->easy) {
        t.slots.clear();
        break;
      }
      slot->exchange.easy = slot->easy.get();
      t.slots.push_back(std::move(slot));
    }
  }
  if (!t.multi || t.slots.empty()) {
    for (size_t i = 0; i < batch.urls.size(); ++i) {
      batch.results[i] = base::fail(fmt::format("GET {}: create HTTP client: libcurl failed to start",
                                                batch.urls[i].String(/*maskPassword=*/true)));
    }
    return;
  }
  batch.budget.limit = kBodiesInFlight;
  for (auto& slot : t.slots) slot->exchange.budget = &batch.budget;

  std::atomic<bool> canceled{false};
  CURLM* multi = t.multi.get();
  base::CancelCallback onCancel(ctx, [&canceled, multi] {
    canceled.store(true);
    curl_multi_wakeup(multi);
  });

  // Takes the next items onto free slots, in order; an item not to be sent
  // fails at once and the next is taken.
  auto fill = [&] {
    for (auto& slot : t.slots) {
      Slot& s = *slot;
      while (!s.busy && batch.next < batch.urls.size() && !canceled.load()) {
        const size_t item = batch.next++;
        auto req = prepare(batch.urls[item], true);
        if (!req) {
          batch.results[item] = base::fail(req.error());
          continue;
        }
        if (auto skipped = shortCut(*req)) {
          batch.results[item] = base::fail(*skipped);
          continue;
        }
        s.item = item;
        s.redirects = 0;
        s.request.emplace(std::move(*req));
        s.deadline.reset();
        if (timeout_.count() > 0) s.deadline = std::chrono::steady_clock::now() + timeout_;
        s.exchange.seq = ++t.started;
        if (!startHop(s, batch)) {
          s.request.reset();
          continue;
        }
        s.busy = true;
        ++batch.running;
      }
    }
  };

  const auto& waiting = t.transfer->waiting();
  const int pollMs = timeout_.count() > 0 && waiting ? 250 : 1000;
  std::optional<std::string> multiFailure;
  while (!canceled.load()) {
    fill();
    if (batch.running == 0) break;
    int still = 0;
    CURLMcode mc = curl_multi_perform(multi, &still);
    int queued = 0;
    bool ended = false;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Slot* s = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &s);
      const CURLcode result = msg->data.result;
      curl_multi_remove_handle(multi, msg->easy_handle);
      completeHop(*s, batch, result);
      ended = true;
    }
    if (batch.budget.freed) {
      // Room was given back: the transfers that waited for it go on.
      batch.budget.freed = false;
      for (auto& slot : t.slots) {
        if (slot->busy && slot->exchange.paused) {
          slot->exchange.paused = false;
          curl_easy_pause(slot->easy.get(), CURLPAUSE_CONT);
        }
      }
    }
    if (mc == CURLM_OK && !ended) mc = curl_multi_poll(multi, nullptr, 0, pollMs, nullptr);
    if (mc != CURLM_OK) {
      multiFailure = curl_multi_strerror(mc);
      for (auto& slot : t.slots) {
        if (!slot->busy) continue;
        batch.results[slot->item] = base::fail(fmt::format("GET {}: {}", slot->request->hopDisplay, *multiFailure));
      }
      break;
    }
    if (pollMs == 250) waiting();
  }
  // A stop, or the multi interface failing: every transfer still running is
  // taken out (its connection dropped) and the items not reached fail.
  for (auto& slot : t.slots) {
    Slot& s = *slot;
    if (s.busy) {
      if (canceled.load()) batch.results[s.item] = base::fail(canceledHop(*s.request, s.easy.get(), s.exchange));
      curl_multi_remove_handle(multi, s.easy.get());
      s.exchange.reset();
      s.request.reset();
      s.busy = false;
    }
    s.exchange.budget = nullptr;
  }
  t.bodyPeak = std::max(t.bodyPeak, batch.budget.peak);
  // The handles go with the batch, and with them its connections and their
  // TLS state: kept open, they would sit idle until the next poll, holding
  // about as much memory as the rest of the idle daemon. A batch costs one
  // handshake per connection instead (one in all over HTTP/2).
  t.slots.clear();
  t.multi.reset();
  for (; batch.next < batch.urls.size(); ++batch.next) {
    const std::string display = "GET " + batch.urls[batch.next].String(/*maskPassword=*/true);
    batch.results[batch.next] = base::fail(multiFailure ? base::Error(display + ": " + *multiFailure)
                                                        : base::wrap(display, base::canceledError()));
  }
  batch.running = 0;
}

}  // namespace quorvalin::api
