// Envelopes: the unit the client sends, a header line and items.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvalin::sentry {

// Rate-limit categories of envelope items.
inline constexpr std::string_view kCategoryError = "error";
inline constexpr std::string_view kCategoryLogItem = "log_item";

struct EnvelopeItem {
  nlohmann::json Header;  // "type", "content_type", ...; "length" is written by Serialize
  std::string Payload;
};

struct Envelope {
  nlohmann::json Header;  // "event_id", "dsn", "sdk"; "sent_at" is written by Serialize
  std::vector<EnvelopeItem> Items;
  std::string Category;   // kCategoryError or kCategoryLogItem

  // Header line, then each item's header line and payload, each ended by "\n".
  std::string Serialize(std::chrono::system_clock::time_point sentAt) const;
};

// One event item; the envelope header carries the event's id.
Envelope eventEnvelope(const nlohmann::json& event, const std::string& dsn);
// One log item holding the entries (at most 100 by the caller's batching).
Envelope logEnvelope(const std::vector<nlohmann::json>& entries, const std::string& dsn);

}  // namespace quorvalin::sentry
