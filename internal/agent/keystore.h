// The PKCS#12 keystore's format (format.h): built with the password read
// from its file at each use, judged on the host by decoding it.
#pragma once

#include "internal/agent/format.h"

namespace quorvalin::agent {

// The format of path.pkcs12's file.
[[nodiscard]] const FileFormat& keystoreFormat();

}  // namespace quorvalin::agent
