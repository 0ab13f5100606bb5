// A service manager's end of the notification protocol for tests: an AF_UNIX
// datagram socket bound in a private temporary directory (or at an abstract
// address), whose address is passed to the process under test as
// NOTIFY_SOCKET. Each received datagram is one message.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/testing/tempdir/tempdir.h"

namespace quorvalin::notifyrecv {

class Listener {
 public:
  // Binds "<tempdir>/notify", or an abstract address "@quorvalin-test-<pid>-<n>"
  // when abstract is true. Throws std::runtime_error when the socket cannot be
  // made.
  explicit Listener(bool abstract = false);

  // The value for NOTIFY_SOCKET.
  const std::string& address() const { return address_; }

  // The next message, or nothing when none arrives within `timeout`.
  std::optional<std::string> Next(std::chrono::milliseconds timeout);
  // Every message that arrives until none has come for `quiet`. Against a
  // sender that never pauses that long (watchdog pings), use Collect.
  std::vector<std::string> Drain(std::chrono::milliseconds quiet);
  // Every message that arrives within `window` from now.
  std::vector<std::string> Collect(std::chrono::milliseconds window);

 private:
  tempdir::TempDir dir_;
  std::string address_;
  base::Fd fd_;
};

}  // namespace quorvalin::notifyrecv
