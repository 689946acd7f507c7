/*
 * Builds every cell as text first, headings included, measures each column over them, and only
 * then prints, because the first line already needs the final widths.
 */
#include "table.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

namespace qel::bench {

Row failed_row(std::string id, std::string what, std::string reason) {
  // The reason goes in the reference column, and `met` is false rather than nullopt, so the row
  // prints NO.
  return Row{std::move(id), std::move(what), "failed", reason, "-", "-", false};
}

void print_table(const std::vector<Row>& rows) {
  constexpr std::size_t kColumns = 7;
  using Cells = std::array<std::string, kColumns>;
  std::vector<Cells> lines;
  lines.push_back({"#", "measurement", "engine", "reference", "ratio", "goal", "met"});
  for (const auto& row : rows) {
    // `!row.met` asks whether the optional is empty; a stored false is what gives "NO".
    std::string met = !row.met ? "report" : *row.met ? "yes" : "NO";
    lines.push_back({row.id, row.what, row.engine, row.reference, row.ratio, row.goal, met});
  }
  std::array<std::size_t, kColumns> widths{};
  for (const auto& cells : lines) {
    for (std::size_t c = 0; c < kColumns; ++c) widths[c] = std::max(widths[c], cells[c].size());
  }
  auto print_line = [&](const Cells& cells) {
    std::string text = "|";
    for (std::size_t c = 0; c < kColumns; ++c) {
      text += ' ' + cells[c] + std::string(widths[c] - cells[c].size(), ' ') + " |";
    }
    std::puts(text.c_str());
  };
  print_line(lines.front());
  std::string rule = "|";
  // Each cell has one space on either side, so a column 5 wide takes 7 dashes.
  for (auto width : widths) rule += std::string(width + 2, '-') + '|';
  std::puts(rule.c_str());
  for (std::size_t i = 1; i < lines.size(); ++i) print_line(lines[i]);
  std::fflush(stdout);
}

}  // namespace qel::bench
