#include "internal/sentry/hub.h"

#include "internal/sentry/client.h"
#include "internal/sentry/stack.h"
#include "internal/sentry/util.h"

namespace quorvalin::sentry {

const PropagationContext& processPropagationContext() {
  static const PropagationContext* ctx = new PropagationContext{randomHex(16), randomHex(8)};
  return *ctx;
}

Scope::Scope() : propagation_(processPropagationContext()) {}

void Scope::SetContext(const std::string& name, std::map<std::string, std::string> values) {
  contexts_[name] = std::move(values);
}

bool Hub::HasClient() const {
  std::lock_guard<std::mutex> lock(mu_);
  return client_ != nullptr;
}

std::shared_ptr<Client> Hub::GetClient() const {
  std::lock_guard<std::mutex> lock(mu_);
  return client_;
}

void Hub::BindClient(std::shared_ptr<Client> client) {
  std::shared_ptr<Client> previous;
  {
    std::lock_guard<std::mutex> lock(mu_);
    previous = std::exchange(client_, std::move(client));
  }
  // Closed outside the lock: closing may wait for the service.
  if (previous) previous->Close();
}

void Hub::SetContext(const std::string& name, std::map<std::string, std::string> values) {
  std::lock_guard<std::mutex> lock(mu_);
  scope_.SetContext(name, std::move(values));
}

Scope Hub::GetScope() const {
  std::lock_guard<std::mutex> lock(mu_);
  return scope_;
}

void Hub::CaptureError(const base::Error& err) {
  std::shared_ptr<Client> client = GetClient();
  if (!client) return;
  nlohmann::json event = {{"level", "error"}};
  event["exception"]["values"] = nlohmann::json::array({exceptionValue("error", err.text(), true, captureStack())});
  client->CaptureEvent(std::move(event), GetScope());
}

void Hub::CaptureCrash(const std::string& value) {
  std::shared_ptr<Client> client = GetClient();
  if (!client) return;
  nlohmann::json event = {{"level", "fatal"}};
  event["exception"]["values"] = nlohmann::json::array({exceptionValue("crash", value, false, captureStack())});
  client->CaptureEvent(std::move(event), GetScope());
}

std::string Hub::CaptureEvent(nlohmann::json event) {
  std::shared_ptr<Client> client = GetClient();
  if (!client) return "";
  return client->CaptureEvent(std::move(event), GetScope());
}

void Hub::CaptureLog(nlohmann::json entry) {
  std::shared_ptr<Client> client = GetClient();
  if (!client) return;
  client->CaptureLog(std::move(entry), GetScope());
}

bool Hub::Flush(std::chrono::milliseconds timeout) {
  std::shared_ptr<Client> client = GetClient();
  if (!client) return true;
  return client->Flush(timeout);
}

void Hub::Close() { BindClient(nullptr); }

Hub& CurrentHub() {
  // Never destroyed: background threads and late captures may still reach it
  // while static objects are torn down at exit.
  static Hub* hub = new Hub();
  return *hub;
}

base::Status Init(const ClientOptions& options) {
  if (options.Dsn.empty()) {
    CurrentHub().BindClient(nullptr);
    return {};
  }
  base::Result<std::shared_ptr<Client>> client = Client::New(options);
  if (!client) return base::fail(client.error());
  CurrentHub().BindClient(std::move(*client));
  return {};
}

}  // namespace quorvalin::sentry
