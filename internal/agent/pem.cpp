// The PEM blocks of an entry's files: trimmed, joined one per line.

#include "internal/agent/pem.h"

#include "internal/base/text.h"

namespace quorvalin::agent {

std::string normalizePEM(std::string_view text) { return std::string(normalizedPEMView(text)); }

std::string_view normalizedPEMView(std::string_view text) { return base::trimSpaceView(text); }

// Built once in a buffer of exactly its size: a record's certificate can be
// megabytes long.
std::string joinPEMViews(std::initializer_list<std::string_view> blocks) {
  size_t size = 0;
  for (std::string_view b : blocks) {
    if (std::string_view block = normalizedPEMView(b); !block.empty()) size += block.size() + 1;
  }
  std::string out;
  out.reserve(size);
  for (std::string_view b : blocks) {
    std::string_view block = normalizedPEMView(b);
    if (block.empty()) continue;
    out.append(block);
    out.push_back('\n');
  }
  return out;
}

std::string joinPEM(const std::vector<std::string>& blocks) {
  std::string out;
  for (const std::string& b : blocks) out += joinPEMViews({b});
  return out;
}

}  // namespace quorvalin::agent
