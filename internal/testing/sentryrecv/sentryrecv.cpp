#include "internal/testing/sentryrecv/sentryrecv.h"

#include <httplib.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace quorvalin::sentryrecv {

namespace {

std::string lower(std::string s) {
  // Taken as unsigned char because tolower is undefined for negative values other than EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Inflates gzip data; nullopt when it is not valid gzip.
std::optional<std::string> gunzip(std::string_view data) {
  z_stream zs{};
  // 15 is the largest window size, and adding 16 makes zlib accept only the gzip wrapper.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  // Each turn yields at most 16384 bytes, and Z_OK means there may be more. Input cut short ends
  // the loop without Z_STREAM_END, so the partial output is discarded below.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

bool hasItems(const nlohmann::json& payload) {
  return payload.is_object() && payload.contains("items") && payload.at("items").is_array();
}

nlohmann::json parseJSON(std::string_view text) {
  // With exceptions off, a parse error gives a discarded value, which becomes null. Callers can
  // then simply test for the type they need.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  return j.is_discarded() ? nlohmann::json() : j;
}

}  // namespace

std::string ReceivedEnvelope::header(const std::string& name) const {
  // The request handler stores names in lower case, so `name` must be given in lower case too.
  auto it = Headers.find(name);
  return it == Headers.end() ? "" : it->second;
}

// Reads one header line, then pairs of item header and payload. On failure `out` may already hold
// the earlier items, so the caller must drop it.
base::Status SentryReceiver::parseEnvelope(std::string_view body, ReceivedEnvelope& out) {
  size_t eol = body.find('\n');
  std::string_view headerLine = body.substr(0, eol);
  out.Header = parseJSON(headerLine);
  if (!out.Header.is_object()) return base::fail("envelope header is not a JSON object");
  // An envelope of a header alone is valid and has no items.
  size_t pos = eol == std::string_view::npos ? body.size() : eol + 1;
  while (pos < body.size()) {
    // Blank lines between items are tolerated, as the protocol allows a final one.
    if (body[pos] == '\n') {
      ++pos;
      continue;
    }
    size_t itemEol = body.find('\n', pos);
    if (itemEol == std::string_view::npos) return base::fail("item header without payload");
    ReceivedItem item;
    item.Header = parseJSON(body.substr(pos, itemEol - pos));
    if (!item.Header.is_object() || !item.Header.at("type").is_string()) {
      return base::fail("item header is not a JSON object with a type");
    }
    pos = itemEol + 1;
    if (item.Header.contains("length")) {
      if (!item.Header["length"].is_number_unsigned()) return base::fail("item length is not a number");
      size_t length = item.Header["length"].get<size_t>();
      // pos is at most the body's size here, so the subtraction cannot wrap, whereas pos + length
      // could for a huge length.
      if (length > body.size() - pos) return base::fail("item length runs past the body");
      item.Payload = std::string(body.substr(pos, length));
      pos += length;
      // A payload with a length may contain line feeds itself. The last one may end the body
      // without a line feed after it.
      if (pos < body.size()) {
        if (body[pos] != '\n') return base::fail("item payload not followed by a line feed");
        ++pos;
      }
    } else {
      // Without a length the payload runs to the next line feed or the end of the body.
      size_t end = body.find('\n', pos);
      item.Payload = std::string(body.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
      pos = end == std::string_view::npos ? body.size() : end + 1;
    }
    // A payload that is not JSON is still kept, with a null Json beside its raw text.
    item.Json = parseJSON(item.Payload);
    out.Items.push_back(std::move(item));
  }
  return {};
}

base::Result<std::unique_ptr<SentryReceiver>> SentryReceiver::Start() {
  std::unique_ptr<SentryReceiver> r(new SentryReceiver());
  r->port_ = r->server_->bind_to_any_port("127.0.0.1");
  if (r->port_ <= 0) return base::fail("sentry receiver: cannot bind 127.0.0.1");
  // The listening socket exists now, so connections queue up even before the
  // accept loop runs.
  httplib::Server* server = r->server_.get();
  // Captures the server's own address, not `r`, which is moved out to the caller. The destructor
  // joins this thread before the server is freed.
  r->thread_ = std::thread([server] { server->listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so a receiver destroyed at
  // once would otherwise never stop: wait for the loop before handing it out.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) return base::fail("sentry receiver: accept loop did not start");
    std::this_thread::yield();
  }
  return r;
}

SentryReceiver::SentryReceiver() : server_(std::make_unique<httplib::Server>()) {
  server_->set_keep_alive_timeout(1);
  server_->Post(R"(/api/([^/]+)/envelope/)", [this](const httplib::Request& req, httplib::Response& res) {
    ReceivedEnvelope env;
    env.Project = req.matches[1];
    for (const auto& [name, value] : req.headers) env.Headers.emplace(lower(name), value);
    // Taken from the request header, so it still tells how the body was sent after the body has
    // been inflated.
    env.Gzipped = lower(req.get_header_value("Content-Encoding")) == "gzip";
    env.Body = req.body;
    // httplib inflates gzip bodies itself; inflate here only if it did not.
    if (env.Body.size() >= 2 && static_cast<unsigned char>(env.Body[0]) == 0x1f &&
        static_cast<unsigned char>(env.Body[1]) == 0x8b) {
      if (auto plain = gunzip(env.Body)) env.Body = std::move(*plain);
    }
    // The parser works on views into env.Body, and so must leave that member alone while it fills
    // the rest.
    base::Status parsed = parseEnvelope(env.Body, env);

    std::unique_lock<std::mutex> lock(mu_);
    if (!parsed) {
      problems_.push_back("malformed envelope: " + parsed.error().text());
    } else if (env.header("x-sentry-auth").empty()) {
      // Only noted as a problem: the client still gets the configured reply, unlike the 400 for a
      // malformed envelope.
      problems_.push_back("envelope without X-Sentry-Auth");
    } else {
      envelopes_.push_back(std::move(env));
    }
    // Announced before any hang, so a test can see the envelope arrive while its reply is still
    // held back.
    cv_.notify_all();
    if (hang_) {
      ++held_;
      cv_.notify_all();
      // Waiting releases mu_, so tests can still read and change settings. The reply is chosen
      // only afterwards, so one set during the hang applies to the held request.
      cv_.wait(lock, [&] { return !hang_ || stopping_; });
      --held_;
    }
    Reply reply = reply_;
    // Queued replies go first, in order: with 429 and 503 queued, the third request gets the
    // standing reply. A malformed envelope uses one up as well.
    if (!once_.empty()) {
      reply = once_.front();
      once_.pop_front();
    }
    lock.unlock();
    if (!parsed) reply = Reply{400, {}};
    res.status = reply.Status;
    for (const auto& [name, value] : reply.Headers) res.set_header(name, value);
    res.set_content("{}", "application/json");
  });
  server_->set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Error statuses chosen by the route above, such as 400 or 429, come through here too and are
    // not unexpected requests.
    if (res.status != 404) return;
    std::lock_guard<std::mutex> lock(mu_);
    problems_.push_back(fmt::format("unexpected request {} {}", req.method, req.path));
    cv_.notify_all();
  });
}

SentryReceiver::~SentryReceiver() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set before stopping the server: a handler held by Hang would otherwise never return, and the
    // join below would wait for it forever.
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string SentryReceiver::Dsn(std::string_view key, std::string_view project) const {
  return fmt::format("http://{}@127.0.0.1:{}/{}", key, port_, project);
}

void SentryReceiver::SetReply(Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  reply_ = std::move(reply);
}

void SentryReceiver::ReplyOnce(Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  once_.push_back(std::move(reply));
}

void SentryReceiver::Hang() {
  std::lock_guard<std::mutex> lock(mu_);
  // Needs no notification, since nothing waits for this flag to become true; it takes effect when
  // a handler next checks it.
  hang_ = true;
}

void SentryReceiver::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    hang_ = false;
  }
  cv_.notify_all();
}

// `pred` runs with mu_ held, so it may use the ...Locked counters but not the public readers,
// which would lock mu_ again. The result is whether it held by the end of the timeout.
template <typename Pred>
bool SentryReceiver::waitFor(std::chrono::milliseconds timeout, Pred pred) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, pred);
}

bool SentryReceiver::WaitForHeld(size_t n, std::chrono::milliseconds timeout) const {
  // Counts the requests held at this moment, so the number falls again after Release.
  return waitFor(timeout, [&] { return held_ >= n; });
}

// The caller must hold mu_. Stored items have passed the parser, so each has a string "type".
size_t SentryReceiver::eventCountLocked() const {
  size_t n = 0;
  for (const ReceivedEnvelope& env : envelopes_) {
    for (const ReceivedItem& item : env.Items) n += item.Header.at("type") == "event" ? 1 : 0;
  }
  return n;
}

// Counts entries, not items: two log items with 3 and 2 entries make 5. A log payload without an
// "items" array adds nothing. The caller must hold mu_.
size_t SentryReceiver::logCountLocked() const {
  size_t n = 0;
  for (const ReceivedEnvelope& env : envelopes_) {
    for (const ReceivedItem& item : env.Items) {
      if (item.Header.at("type") == "log" && hasItems(item.Json)) {
        n += item.Json.at("items").size();
      }
    }
  }
  return n;
}

bool SentryReceiver::WaitForEnvelopes(size_t n, std::chrono::milliseconds timeout) const {
  return waitFor(timeout, [&] { return envelopes_.size() >= n; });
}

bool SentryReceiver::WaitForEvents(size_t n, std::chrono::milliseconds timeout) const {
  return waitFor(timeout, [&] { return eventCountLocked() >= n; });
}

bool SentryReceiver::WaitForLogs(size_t n, std::chrono::milliseconds timeout) const {
  return waitFor(timeout, [&] { return logCountLocked() >= n; });
}

std::vector<ReceivedEnvelope> SentryReceiver::Envelopes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return envelopes_;
}

std::vector<nlohmann::json> SentryReceiver::Events() const {
  std::vector<nlohmann::json> out;
  // Loops over a copy, so mu_ is not held while the JSON is gathered.
  for (const ReceivedEnvelope& env : Envelopes()) {
    for (const ReceivedItem& item : env.Items) {
      if (item.Header.at("type") == "event") out.push_back(item.Json);
    }
  }
  return out;
}

// Applies the same test as logCountLocked, so after WaitForLogs(n) succeeds this returns at least
// n entries, in the order their envelopes were stored.
std::vector<nlohmann::json> SentryReceiver::Logs() const {
  std::vector<nlohmann::json> out;
  for (const ReceivedEnvelope& env : Envelopes()) {
    for (const ReceivedItem& item : env.Items) {
      if (item.Header.at("type") != "log" || !hasItems(item.Json)) continue;
      for (const nlohmann::json& entry : item.Json.at("items")) out.push_back(entry);
    }
  }
  return out;
}

std::vector<std::string> SentryReceiver::Problems() const {
  // Handler threads may still be appending, so the copy is made under the lock.
  std::lock_guard<std::mutex> lock(mu_);
  return problems_;
}

}  // namespace quorvalin::sentryrecv
