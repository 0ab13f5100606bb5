// The PEM blocks of an entry's files: trimmed blocks, joined one per line.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quorvalin::agent {

// The text with leading and trailing Unicode white space removed.
std::string normalizePEM(std::string_view text);
// The same, as a view into text.
std::string_view normalizedPEMView(std::string_view text);
// Each non-empty block, trimmed, followed by one line feed, in order.
std::string joinPEM(const std::vector<std::string>& blocks);
// The same over views, for the blocks of one file.
std::string joinPEMViews(std::initializer_list<std::string_view> blocks);

}  // namespace quorvalin::agent
