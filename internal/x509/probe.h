// The TLS probe of `verify.connect`: which certificate an address serves.
//
// One probe is one TCP connection and one TLS handshake, with the peer's leaf
// certificate taken as DER. Trust is not checked: the caller compares the bytes
// with the certificate it wrote, which says more than any chain check could.
#pragma once

#include <netdb.h>

#include <chrono>
#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quorvalin::x509 {

// The leaf certificate (DER) served at `address` ("host:port", IPv6 literals in
// brackets), sending serverName as SNI when it is not empty. Resolving the
// name, connecting and the handshake together take at most `timeout`;
// cancelling ctx ends them at once.
// Errors read "connect ADDRESS: CAUSE" or "tls handshake with ADDRESS: CAUSE".
// Replaceable for tests that need an address to misbehave in ways no real
// server can be made to.
extern std::function<base::Result<std::string>(const base::Context& ctx, const std::string& address,
                                               const std::string& serverName, std::chrono::nanoseconds timeout)>
    probeServedLeaf;

// Looks a host name up, as getaddrinfo does (the default). The probe calls it
// on a thread of its own and waits for it no longer than the probe's time-out
// or its cancellation. Replaceable for tests that need a resolver to hang.
extern std::function<int(const char* host, const char* port, const addrinfo* hints, addrinfo** res)>
    lookupAddress;

}  // namespace quorvalin::x509
