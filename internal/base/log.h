// The structured-logging core: records, attributes, the handler interface and the
// logger that carries records to a handler. The concrete handlers (JSON lines,
// plain text, fan-out, the error-reporting bridge) live in their own modules.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quorvalin::base {

// Levels are plain integers so that levels between the named ones stay expressible.
using Level = int;
inline constexpr Level kLevelDebug = -4;
inline constexpr Level kLevelInfo = 0;
inline constexpr Level kLevelWarn = 4;
inline constexpr Level kLevelError = 8;
inline constexpr Level kLevelFatal = 12;

// An attribute value: text, integer, boolean, time span, error or number.
using Value = std::variant<std::string, int64_t, bool, std::chrono::nanoseconds, Error, double>;

struct Attr {
  std::string key;
  Value value;

  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, int64_t v) : key(std::move(k)), value(v) {}
  Attr(std::string k, int v) : key(std::move(k)), value(int64_t{v}) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, std::chrono::nanoseconds v) : key(std::move(k)), value(v) {}
  Attr(std::string k, Error v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = kLevelInfo;
  std::string message;
  std::vector<Attr> attrs;
  // Where the logging call was made.
  std::source_location source;
};

// Receives records. Implementations say whether they are safe across threads.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(const Context& ctx, Level level) const = 0;
  [[nodiscard]] virtual Status Handle(const Context& ctx, const Record& record) = 0;
  virtual std::shared_ptr<Handler> WithAttrs(const std::vector<Attr>& attrs) = 0;
  virtual std::shared_ptr<Handler> WithGroup(const std::string& name) = 0;
};

// A context that is never cancelled, for records made outside any operation.
const Context& backgroundContext();

// Makes records and hands them to its handler. Safe across threads when the
// handler is.
class Logger {
 public:
  explicit Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  const std::shared_ptr<Handler>& handler() const { return handler_; }
  // Whether a record of `level` would be handled; lets a caller skip building
  // the attributes of a record nobody reads.
  bool Enabled(Level level) const { return handler_ && handler_->Enabled(backgroundContext(), level); }

  void Log(Level level, std::string message, std::vector<Attr> attrs,
           std::source_location source = std::source_location::current()) const;
  void Debug(std::string message, std::initializer_list<Attr> attrs = {},
             std::source_location source = std::source_location::current()) const {
    Log(kLevelDebug, std::move(message), std::vector<Attr>(attrs), source);
  }
  void Info(std::string message, std::initializer_list<Attr> attrs = {},
            std::source_location source = std::source_location::current()) const {
    Log(kLevelInfo, std::move(message), std::vector<Attr>(attrs), source);
  }
  void Warn(std::string message, std::initializer_list<Attr> attrs = {},
            std::source_location source = std::source_location::current()) const {
    Log(kLevelWarn, std::move(message), std::vector<Attr>(attrs), source);
  }
  void Error(std::string message, std::initializer_list<Attr> attrs = {},
             std::source_location source = std::source_location::current()) const {
    Log(kLevelError, std::move(message), std::vector<Attr>(attrs), source);
  }

 private:
  std::shared_ptr<Handler> handler_;
};


// The process-wide default logger. SetDefaultLogger may be called again (the
// entry point sets it once); DefaultLogger returns nullptr before that.
void SetDefaultLogger(std::shared_ptr<Logger> logger);
std::shared_ptr<Logger> DefaultLogger();

}  // namespace quorvalin::base
