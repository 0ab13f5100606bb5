/*
 * Log asks the handler whether the level is enabled before it takes the time and builds a record.
 * The default logger sits in a mutex-guarded slot.
 */
#include "internal/base/log.h"

#include <atomic>
#include <mutex>

namespace quorvalin::base {

void Logger::Log(Level level, std::string message, std::vector<Attr> attrs,
                 std::source_location source) const {
  const Context& ctx = backgroundContext();
  if (!handler_ || !handler_->Enabled(ctx, level)) return;
  Record rec{std::chrono::system_clock::now(), level, std::move(message), std::move(attrs), source};
  (void)handler_->Handle(ctx, rec);
}

const Context& backgroundContext() {
  // Allocated and never deleted, so it stays usable while other static objects are destroyed at
  // exit.
  static const Context* ctx = new Context();
  return *ctx;
}

namespace {
std::mutex gDefaultMu;
std::shared_ptr<Logger>& defaultSlot() {
  static auto* slot = new std::shared_ptr<Logger>();
  return *slot;
}
}  // namespace

void SetDefaultLogger(std::shared_ptr<Logger> logger) {
  std::lock_guard<std::mutex> lock(gDefaultMu);
  defaultSlot() = std::move(logger);
}

std::shared_ptr<Logger> DefaultLogger() {
  std::lock_guard<std::mutex> lock(gDefaultMu);
  // Returns a shared copy, so a caller's logger stays alive even if another thread replaces the
  // default.
  return defaultSlot();
}

}  // namespace quorvalin::base
