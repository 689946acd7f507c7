/*
 * Parses two forms of git output: NUL-separated fields, returned as views that need the caller's
 * buffer to stay alive, and stage lines, copied into a map by path.
 */
#include "common/tree_merge.h"

#include <cstddef>

namespace qel {

std::vector<std::string_view> nul_fields(std::string_view out) {
  std::vector<std::string_view> fields;
  while (!out.empty()) {
    const std::size_t end = out.find('\0');
    fields.push_back(out.substr(0, end));
    out = end == std::string_view::npos ? std::string_view{} : out.substr(end + 1);
  }
  return fields;
}

bool add_stage_line(std::map<std::string, Stages>& conflicted, std::string_view line) {
  const std::size_t tab = line.find('\t');
  const std::size_t space = line.find(' ');
  const std::size_t space2 = line.find(' ', space + 1);
  // In "100644 ab12 2\tf" the spaces are at 6 and 11 and the tab at 13, leaving room for exactly
  // one stage digit.
  if (tab == std::string_view::npos || space2 == std::string_view::npos || space2 > tab ||
      tab != space2 + 2) {
    return false;
  }
  const int stage = line[space2 + 1] - '0';
  if (stage < 1 || stage > 3) return false;
  // The stage is the index, so slot 0 stays empty.
  conflicted[std::string(line.substr(tab + 1))].at[static_cast<std::size_t>(stage)] =
      Entry{.mode = std::string(line.substr(0, space)),
            .oid = std::string(line.substr(space + 1, space2 - space - 1))};
  return true;
}

}  // namespace qel
