#include "internal/http/http.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace quorvalin::http {

void GlobalInit() {
  static std::once_flag once;
  // OpenSSL reads the system's configuration file as libcurl asks it to: a TLS
  // policy an administrator put there (protocol floors, providers) must hold
  // for the daemon too. Skipping it saved about 30 kB of private memory.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

base::Result<Slist> HeaderList(const std::vector<std::string>& lines) {
  Slist list;
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    // Appending returns the head: the new node for an empty list, else the
    // list given.
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (head == nullptr) return base::fail("out of memory");
    if (!list) list.reset(head);
  }
  return list;
}

base::Result<std::unique_ptr<Transfer>> Transfer::Create(Setup setup) {
  GlobalInit();
  Easy easy(curl_easy_init());
  Multi multi(curl_multi_init());
  if (!easy || !multi) return base::fail("libcurl failed to start");
  return std::unique_ptr<Transfer>(new Transfer(std::move(easy), std::move(multi), std::move(setup)));
}

Transfer::Transfer(Easy easy, Multi multi, Setup setup)
    : easy_(std::move(easy)), multi_(std::move(multi)), setup_(std::move(setup)) {
  applySetup();
}

void Transfer::applySetup() {
  curl_easy_setopt(easy_.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_.get(), CURLOPT_ERRORBUFFER, errbuf_);
  if (setup_) setup_(easy_.get());
}

CURL* Transfer::Renew() {
  // curl_easy_reset keeps what the handle shares with its multi handle (the
  // connection cache) and its TLS session and name caches.
  curl_easy_reset(easy_.get());
  applySetup();
  return easy_.get();
}

// The easy handle must leave the multi handle before either is cleaned up; it
// is never left inside between transfers.
Transfer::~Transfer() = default;

void Transfer::Cancel() {
  canceled_.store(true);
  curl_multi_wakeup(multi_.get());
}

Outcome Transfer::Perform(std::optional<std::chrono::steady_clock::time_point> deadline) {
  errbuf_[0] = '\0';
  long timeoutMs = 0;
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    timeoutMs = std::max<long>(1, static_cast<long>(left.count()));
  }
  curl_easy_setopt(easy_.get(), CURLOPT_TIMEOUT_MS, timeoutMs);

  Outcome out;
  if (CURLMcode mc = curl_multi_add_handle(multi_.get(), easy_.get()); mc != CURLM_OK) {
    out.multiError = mc;
    return out;
  }
  out.started = true;
  while (!canceled_.load()) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_.get(), &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_.get()) {
        out.result = msg->data.result;
        out.finished = true;
      }
    }
    if (out.finished) break;
    // Woken early by Cancel through curl_multi_wakeup.
    // A wait that keeps a watchdog fed wakes often enough for short ones.
    const int pollMs = deadline && waiting_ ? 250 : 1000;
    if (mc == CURLM_OK) mc = curl_multi_poll(multi_.get(), nullptr, 0, pollMs, nullptr);
    if (mc != CURLM_OK) {
      out.multiError = mc;
      break;
    }
    if (deadline && waiting_) waiting_();
  }
  // Taking the handle out of a transfer that is still running drops its
  // connection; a finished one stays open for the next request.
  curl_multi_remove_handle(multi_.get(), easy_.get());
  return out;
}

std::string FailureText(CURLcode code, const char* errbuf) {
  std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace quorvalin::http
