// The error-reporting client: one include for the hub, Init and the log bridge.
#pragma once

#include "internal/sentry/bridge.h"  // IWYU pragma: export
#include "internal/sentry/dsn.h"     // IWYU pragma: export
#include "internal/sentry/hub.h"     // IWYU pragma: export
