#include "internal/sentry/envelope.h"

#include "internal/sentry/dsn.h"
#include "internal/sentry/util.h"

namespace quorvalin::sentry {

namespace {

nlohmann::json sdkInfo() { return {{"name", kSDKName}, {"version", kSDKVersion}}; }

}  // namespace

std::string Envelope::Serialize(std::chrono::system_clock::time_point sentAt) const {
  nlohmann::json header = Header;
  header["sent_at"] = rfc3339UTC(sentAt);
  std::string out = jsonText(header);
  out.push_back('\n');
  for (const EnvelopeItem& item : Items) {
    nlohmann::json itemHeader = item.Header;
    itemHeader["length"] = item.Payload.size();
    out += jsonText(itemHeader);
    out.push_back('\n');
    out += item.Payload;
    out.push_back('\n');
  }
  return out;
}

Envelope eventEnvelope(const nlohmann::json& event, const std::string& dsn) {
  Envelope env;
  env.Header = {{"event_id", event["event_id"].is_string() ? event["event_id"] : nlohmann::json("")}, {"dsn", dsn}, {"sdk", sdkInfo()}};
  env.Items.push_back({{{"type", "event"}, {"content_type", "application/json"}}, jsonText(event)});
  env.Category = kCategoryError;
  return env;
}

Envelope logEnvelope(const std::vector<nlohmann::json>& entries, const std::string& dsn) {
  Envelope env;
  env.Header = {{"dsn", dsn}, {"sdk", sdkInfo()}};
  nlohmann::json payload = {{"items", entries}};
  env.Items.push_back({{{"type", "log"},
                        {"item_count", entries.size()},
                        {"content_type", "application/vnd.sentry.items.log+json"}},
                       jsonText(payload)});
  env.Category = kCategoryLogItem;
  return env;
}

}  // namespace quorvalin::sentry
