// Plain-text tables for terminals and pipes: columns padded to their widest
// cell, optional colour per cell.
#pragma once

#include <string>
#include <vector>

namespace quorvalin::overview {

enum class Colour { none, green, yellow, red, dim };

struct Cell {
  std::string text;
  Colour colour = Colour::none;
  Cell(std::string t, Colour c = Colour::none) : text(std::move(t)), colour(c) {}  // NOLINT: implicit from text
  Cell(const char* t, Colour c = Colour::none) : text(t), colour(c) {}  // NOLINT: implicit from text
};

class Table {
 public:
  explicit Table(std::vector<std::string> header) : header_(std::move(header)) {}
  void add(std::vector<Cell> row) { rows_.push_back(std::move(row)); }
  bool empty() const { return rows_.empty(); }
  // The header and the rows, columns separated by two spaces, each line ended
  // by a line feed and without trailing blanks. With colour, cells carry ANSI
  // colour sequences, which do not count towards the widths.
  std::string render(bool colour) const;

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<Cell>> rows_;
};

// text wrapped in the colour's ANSI sequence, or text alone when !enabled.
std::string paint(const std::string& text, Colour c, bool enabled);

}  // namespace quorvalin::overview
