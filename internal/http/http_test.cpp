/*
 * Runs HeaderList and Transfer against a real HTTP server on the loopback address, so reuse,
 * cancelling and timeouts come from libcurl itself and not from a mock. Each transfer test starts
 * its own Server, points a Transfer at one of its two paths through transferTo and collects the
 * answer in a string. The server and the string are declared before the transfer, so they outlive
 * the handle that refers to them.
 */
#include "internal/http/http.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace quorvalin::http {
namespace {

using namespace std::chrono_literals;

// A server on 127.0.0.1 whose /slow answer takes far longer than any test waits.
class Server {
 public:
  Server() {
    svr_.Get("/fast", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    svr_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 30s, [this] { return done_; });
      res.set_content("late", "text/plain");
    });
    // Binding before the thread starts means port_ is known by the time url() is used; the loop
    // below then waits until the server is running.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::yield();
  }
  ~Server() {
    {
      // The flag is set under the lock so that a /slow handler cannot miss it between its check
      // and its sleep. Releasing the handlers comes before the join, which would otherwise wait
      // out their 30 s.
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    svr_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// libcurl takes a return value other than the size it offered as a write error, so the full size
// is reported.
size_t keep(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// libcurl copies the URL but keeps only a pointer to body, which must stay alive for each Perform.
std::unique_ptr<Transfer> transferTo(const std::string& url, std::string& body) {
  auto t = Transfer::Create();
  EXPECT_TRUE(t.has_value());
  curl_easy_setopt((*t)->easy(), CURLOPT_URL, url.c_str());
  curl_easy_setopt((*t)->easy(), CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt((*t)->easy(), CURLOPT_WRITEDATA, &body);
  return std::move(*t);
}

TEST(HeaderListTest, KeepsOrderAndSkipsEmptyLines) {
  auto list = HeaderList({"A: 1", "", "B: 2", "Accept:"});
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> got;
  for (curl_slist* l = list->get(); l != nullptr; l = l->next) got.emplace_back(l->data);
  EXPECT_EQ(got, (std::vector<std::string>{"A: 1", "B: 2", "Accept:"}));
  auto none = HeaderList({"", ""});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->get(), nullptr);
}

TEST(TransferTest, FinishedTransfersShareOneConnection) {
  Server svr;
  std::string body;
  auto t = transferTo(svr.url("/fast"), body);
  for (int i = 0; i < 2; ++i) {
    Outcome out = t->Perform(std::nullopt);
    ASSERT_TRUE(out.finished);
    EXPECT_EQ(out.result, CURLE_OK) << t->errorText();
    // Counts the connections opened by the last transfer: 1 for the first, 0 when the second
    // reuses it. Starting at -1 keeps an unset value from passing as reuse.
    long fresh = -1;
    curl_easy_getinfo(t->easy(), CURLINFO_NUM_CONNECTS, &fresh);
    EXPECT_EQ(fresh, i == 0 ? 1 : 0) << "transfer " << i;
  }
  EXPECT_EQ(body, "okok");
}

TEST(TransferTest, CancelFromAnotherThreadEndsTheWaitAndRearmRunsAgain) {
  Server svr;
  std::string body;
  auto t = transferTo(svr.url("/slow"), body);
  std::thread canceler([&t] {
    std::this_thread::sleep_for(200ms);
    t->Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  Outcome out = t->Perform(std::nullopt);
  canceler.join();
  EXPECT_FALSE(out.finished);
  // Far below the 30 s of /slow, so only an early wake-up can pass.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // Still canceled: the next Perform returns at once; after Rearm it runs.
  EXPECT_FALSE(t->Perform(std::nullopt).finished);
  t->Rearm();
  curl_easy_setopt(t->easy(), CURLOPT_URL, svr.url("/fast").c_str());
  Outcome again = t->Perform(std::nullopt);
  EXPECT_TRUE(again.finished);
  EXPECT_EQ(again.result, CURLE_OK) << t->errorText();
}

TEST(TransferTest, DeadlineBoundsTheWholeExchange) {
  Server svr;
  std::string body;
  auto t = transferTo(svr.url("/slow"), body);
  Outcome out = t->Perform(std::chrono::steady_clock::now() + 300ms);
  ASSERT_TRUE(out.finished);
  // A passed deadline counts as finished, with libcurl's timeout code; only Cancel or a multi
  // error leaves finished false.
  EXPECT_EQ(out.result, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(FailureText(out.result, t->errorText()).rfind("Operation timed out after", 0), 0u)
      << FailureText(out.result, t->errorText());
}

}  // namespace
}  // namespace quorvalin::http
