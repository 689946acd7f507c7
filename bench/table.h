// The one table that the benchmark prints: each row a ratio with its goal.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qel::bench {

/// One line of the table. `engine` and `reference` are the two figures
/// measured side by side; `ratio` relates them; `goal` says what the row must
/// show, and `met` whether it does (nullopt: reported, no goal set).
struct Row {
  std::string id, what;
  std::string engine, reference, ratio, goal;
  std::optional<bool> met;
};

/// A row for a measurement that could not be made, with the reason.
[[nodiscard]] Row failed_row(std::string id, std::string what, std::string reason);

/// Prints the rows as one table with aligned columns.
void print_table(const std::vector<Row>& rows);

}  // namespace qel::bench
