/*
 * Turns log records into JSON and passes them to the current hub, as an event, a log entry or
 * both, depending on which option lists hold the record's level. The handler merges its stored
 * attributes with those of the record, then makeEvent or makeLog builds the JSON. Keys get their
 * group prefix when an attribute is added, so a group opened later leaves earlier keys alone.
 * WithAttrs and WithGroup return a new handler and leave the one they are called on unchanged.
 */
#include "internal/sentry/bridge.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/sentry/client.h"
#include "internal/sentry/hub.h"
#include "internal/sentry/stack.h"
#include "internal/sentry/util.h"

namespace quorvalin::sentry {

namespace {

constexpr const char* kLoggerName = "quorvalin";
constexpr const char* kLogOrigin = "auto.log.quorvalin";

// Matches the exact number, not a threshold: a level between two listed ones is in neither list.
bool contains(const std::vector<base::Level>& levels, base::Level level) {
  return std::find(levels.begin(), levels.end(), level) != levels.end();
}

// An attribute value as plain JSON (event extra).
nlohmann::json plainValue(const base::Value& value) {
  return std::visit(
      [](const auto& v) -> nlohmann::json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, base::Error>) {
          return v.text();
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          // Sent as a bare count of nanoseconds, so 1.5 microseconds becomes 1500.
          return v.count();
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no NaN or infinity and the library would write null, so such values go as
          // text.
          if (!std::isfinite(v)) return base::formatFloat(v);
          return v;
        } else {
          return v;
        }
      },
      value);
}

// An attribute value as a typed log attribute.
nlohmann::json typedValue(const base::Value& value) {
  return std::visit(
      [](const auto& v) -> nlohmann::json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return {{"value", v}, {"type", "string"}};
        } else if constexpr (std::is_same_v<T, base::Error>) {
          return {{"value", v.text()}, {"type", "string"}};
        } else if constexpr (std::is_same_v<T, bool>) {
          return {{"value", v}, {"type", "boolean"}};
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return {{"value", v}, {"type", "integer"}};
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          return {{"value", v.count()}, {"type", "integer"}};
        } else {
          // The declared type changes along with the value, since a non-finite number is sent as
          // text.
          if (!std::isfinite(v)) return {{"value", base::formatFloat(v)}, {"type", "string"}};
          return {{"value", v}, {"type", "double"}};
        }
      },
      value);
}

// The tests run from the highest level down, so a level between two named ones takes the name of
// the lower. The client maps this name to a severity number.
const char* logLevelName(base::Level level) {
  if (level >= base::kLevelFatal) return "fatal";
  if (level >= base::kLevelError) return "error";
  if (level >= base::kLevelWarn) return "warn";
  if (level >= base::kLevelInfo) return "info";
  if (level >= base::kLevelDebug) return "debug";
  return "trace";
}

}  // namespace

// Not in the anonymous namespace: its frames must carry symbols so that stack
// traces can leave them out.
class LogBridge final : public base::Handler {
 public:
  LogBridge(BridgeOptions options, std::vector<base::Attr> attrs, std::string prefix)
      : options_(std::move(options)), attrs_(std::move(attrs)), prefix_(std::move(prefix)) {}

  // Looks at the lists alone, so it can return true while no client is set; Handle then drops the
  // record.
  bool Enabled(const base::Context&, base::Level level) const override {
    return contains(options_.EventLevels, level) || contains(options_.LogLevels, level);
  }

  base::Status Handle(const base::Context&, const base::Record& record) override {
    Hub& hub = CurrentHub();
    std::shared_ptr<Client> client = hub.GetClient();
    if (!client) return {};
    // Stored attributes come first. Where a key repeats, the record's value is written later and
    // replaces the stored one in the JSON object.
    std::vector<base::Attr> attrs = attrs_;
    for (const base::Attr& a : record.attrs) attrs.push_back(prefixed(a));
    if (contains(options_.EventLevels, record.level)) {
      hub.CaptureEvent(makeEvent(record, attrs, client->options().AttachStacktrace));
    }
    if (contains(options_.LogLevels, record.level)) hub.CaptureLog(makeLog(record, attrs));
    return {};
  }

  std::shared_ptr<base::Handler> WithAttrs(const std::vector<base::Attr>& attrs) override {
    std::vector<base::Attr> all = attrs_;
    for (const base::Attr& a : attrs) all.push_back(prefixed(a));
    return std::make_shared<LogBridge>(options_, std::move(all), prefix_);
  }

  std::shared_ptr<base::Handler> WithGroup(const std::string& name) override {
    // An empty name adds no prefix; otherwise keys would gain a stray dot.
    if (name.empty()) return std::make_shared<LogBridge>(options_, attrs_, prefix_);
    // Nested groups add up: "a" and then "b" give the prefix "a.b.".
    return std::make_shared<LogBridge>(options_, attrs_, prefix_ + name + ".");
  }

 private:
  base::Attr prefixed(const base::Attr& a) const {
    base::Attr out = a;
    out.key = prefix_ + a.key;
    return out;
  }

  nlohmann::json makeEvent(const base::Record& record, const std::vector<base::Attr>& attrs, bool attachStack) {
    nlohmann::json event = {{"level", eventLevel(record.level)},
                            {"message", record.message},
                            {"logger", kLoggerName},
                            {"timestamp", unixSeconds(record.time)}};
    nlohmann::json extra = nlohmann::json::object();
    if (options_.AddSource) {
      // Written before the attributes, so an attribute with the same key wins.
      for (auto& [key, value] : sourceAttrs(record)) extra[key] = plainValue(value);
    }
    const base::Error* err = nullptr;
    for (const base::Attr& a : attrs) {
      // The key is compared with its prefix, so an error logged as "err" inside group "poll" is
      // "poll.err" and stays in extra. Only the first match becomes the exception; a later error
      // goes to extra as text.
      if (err == nullptr && (a.key == "err" || a.key == "error")) {
        if (const auto* e = std::get_if<base::Error>(&a.value)) {
          err = e;
          continue;
        }
      }
      extra[a.key] = plainValue(a.value);
    }
    if (!extra.empty()) event["extra"] = std::move(extra);
    if (err != nullptr) {
      // An error brings its stack even when attachStack is false.
      event["exception"]["values"] = nlohmann::json::array({exceptionValue("error", err->text(), true, captureStack())});
    } else if (attachStack) {
      // The inner braces make one object of the three pairs; without them the array would hold
      // three two-element arrays.
      event["threads"]["values"] = nlohmann::json::array(
          {{{"stacktrace", stacktraceJSON(captureStack())}, {"current", true}, {"crashed", false}}});
    }
    return event;
  }

  nlohmann::json makeLog(const base::Record& record, const std::vector<base::Attr>& attrs) {
    nlohmann::json attributes = nlohmann::json::object();
    if (options_.AddSource) {
      for (auto& [key, value] : sourceAttrs(record)) attributes[key] = typedValue(value);
    }
    for (const base::Attr& a : attrs) attributes[a.key] = typedValue(a.value);
    // Set last, so a record's attribute cannot replace these two keys.
    attributes["sentry.origin"] = {{"value", kLogOrigin}, {"type", "string"}};
    attributes["logger.name"] = {{"value", kLoggerName}, {"type", "string"}};
    return {{"timestamp", unixSeconds(record.time)},
            {"level", logLevelName(record.level)},
            {"body", record.message},
            {"attributes", std::move(attributes)}};
  }

  static std::vector<std::pair<std::string, base::Value>> sourceAttrs(const base::Record& record) {
    std::vector<std::pair<std::string, base::Value>> out;
    const char* file = record.source.file_name();
    // Without a file name the line and function are left out too.
    if (file == nullptr || *file == '\0') return out;
    out.emplace_back("code.file.path", std::string(file));
    out.emplace_back("code.line.number", int64_t{record.source.line()});
    if (const char* fn = record.source.function_name(); fn != nullptr && *fn != '\0') {
      out.emplace_back("code.function.name", std::string(fn));
    }
    return out;
  }

  const BridgeOptions options_;
  // Keys here already carry the prefix that applied when they were added.
  const std::vector<base::Attr> attrs_;
  // Empty, or ends in a dot, so a key can be appended directly.
  const std::string prefix_;
};

std::shared_ptr<base::Handler> NewLogBridge(const BridgeOptions& options) {
  return std::make_shared<LogBridge>(options, std::vector<base::Attr>{}, "");
}

}  // namespace quorvalin::sentry
