/*
 * Lays out a header and rows of cells as aligned text in two passes. The first pass finds each
 * column's width over the whole table, and only then can the second write and pad the lines.
 * Widths are taken from the bare text, before paint adds its escape sequences, so coloured and
 * plain output line up alike.
 */
#include "internal/overview/table.h"

#include <algorithm>

namespace quorvalin::overview {

namespace {

// Columns a text takes: one per UTF-8 sequence (continuation bytes do not count).
size_t width(const std::string& s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

const char* code(Colour c) {
  switch (c) {
    case Colour::green:
      return "\x1b[32m";
    case Colour::yellow:
      return "\x1b[33m";
    case Colour::red:
      return "\x1b[31m";
    case Colour::dim:
      return "\x1b[2m";
    case Colour::none:
      return "";
  }
  return "";
}

}  // namespace

std::string paint(const std::string& text, Colour c, bool enabled) {
  if (!enabled || c == Colour::none) return text;
  return std::string(code(c)) + text + "\x1b[0m";
}

std::string Table::render(bool colour) const {
  std::vector<size_t> widths;
  for (const std::string& h : header_) widths.push_back(width(h));
  for (const auto& row : rows_) {
    for (size_t i = 0; i < row.size(); ++i) {
      // A row may have more cells than the header; each extra column starts at width 0 and grows
      // like the others.
      if (i >= widths.size()) widths.push_back(0);
      widths[i] = std::max(widths[i], width(row[i].text));
    }
  }
  auto line = [&](const std::vector<Cell>& cells) {
    std::string out;
    for (size_t i = 0; i < cells.size(); ++i) {
      out += paint(cells[i].text, cells[i].colour, colour);
      // widths[i] is the column's maximum, so the subtraction cannot wrap: "ab" in a column 5 wide
      // gets 5 - 2 + 2 = 5 blanks.
      if (i + 1 < cells.size()) out += std::string(widths[i] - width(cells[i].text) + 2, ' ');
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out + '\n';
  };
  std::vector<Cell> head;
  for (const std::string& h : header_) head.emplace_back(h);
  std::string out = line(head);
  for (const auto& row : rows_) out += line(row);
  return out;
}

}  // namespace quorvalin::overview
