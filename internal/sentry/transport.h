// Transports: how envelopes reach the service over HTTP(S).
//
// Both transports drop an envelope whose category is rate-limited before it is
// sent or queued, honour the limits the service announces, never retry, and are
// safe across threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "internal/sentry/dsn.h"
#include "internal/sentry/envelope.h"
#include "internal/sentry/ratelimit.h"

namespace quorvalin::sentry {

// The clock rate-limit windows are measured on. Replaceable so that a test can
// step past a window instead of waiting it out.
extern std::function<SteadyTime()> steadyNow;

// How long one HTTP exchange may take.
inline constexpr std::chrono::seconds kSendTimeout{30};
// Envelopes the asynchronous transport holds besides the one being sent.
inline constexpr size_t kQueueSize = 30;

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends (synchronous) or queues (asynchronous) an envelope; drops it while its
  // category is limited, after Close, or when the queue is full.
  virtual void Send(Envelope env) = 0;
  // Waits until everything handed to Send before the call has been sent or
  // dropped, or the time-out passes. True when all went.
  virtual bool Flush(std::chrono::milliseconds timeout) = 0;
  // Stops sending: an exchange in flight is cut short, queued envelopes are
  // dropped, later ones are dropped at once. Idempotent.
  virtual void Close() = 0;
  // True while the service has asked for no data of this category.
  virtual bool IsLimited(std::string_view category) const = 0;
};

// Each Send waits for the service, up to kSendTimeout.
std::unique_ptr<Transport> newSyncTransport(const Dsn& dsn, bool debug);
// Send never blocks: a queue of queueSize envelopes and one background sender;
// a full queue drops the newest.
std::unique_ptr<Transport> newAsyncTransport(const Dsn& dsn, bool debug, size_t queueSize = kQueueSize);

}  // namespace quorvalin::sentry
