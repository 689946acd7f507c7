// parse_status on the records that `git status --porcelain=v2 -z` prints.
#include "common/porcelain.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_literals;

// Runs each row of a table through parse_status and compares every field of the scan it returns
// with the row's expectation. A row holds the raw bytes to parse beside the expected values, so a
// new record shape needs only a new row. The constants feed the table's initializers and must stay
// defined above it.
constexpr std::string_view kOid = "0123456789abcdef0123456789abcdef01234567";

struct StatusCase {
  std::string_view name;
  std::string out;  // NUL-separated records
  // Empty when there is no header or HEAD is detached; an unborn branch still has its name, with
  // an empty head.
  std::optional<std::string> branch;
  std::string head;
  // Unmerged records count here too: the single "u UD" record gives changed 1 and one unmerged
  // entry.
  std::uint32_t changed;
  std::uint32_t untracked;
  std::uint32_t stash;
  std::vector<std::string> unmerged;  // "XY path"
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the type's namespace.
void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

// The s suffix keeps the embedded NULs; as a plain C string, the last piece would end at its
// leading NUL and add nothing.
const std::string kHeaders = "# branch.oid "s + std::string(kOid) + "\0# branch.head main\0"s;

const StatusCase kCases[] = {
    {"empty_output", "", std::nullopt, "", 0, 0, 0, {}},
    {"clean_branch", kHeaders, "main", std::string(kOid), 0, 0, 0, {}},
    {"unborn_branch", "# branch.oid (initial)\0# branch.head main\0"s, "main", "", 0, 0, 0, {}},
    {"detached_head",
     "# branch.oid "s + std::string(kOid) + "\0# branch.head (detached)\0"s,
     std::nullopt,
     std::string(kOid),
     0,
     0,
     0,
     {}},
    {"stash_count", kHeaders + "# stash 3\0"s, "main", std::string(kOid), 0, 0, 3, {}},
    {"ordinary_and_untracked",
     kHeaders + "1 .M N... 100644 100644 100644 a b notes.txt\0? new file.txt\0? other\0"s,
     "main",
     std::string(kOid),
     1,
     2,
     0,
     {}},
    // The original path of a rename is a record of its own, not a second change.
    {"rename_skips_its_original_path",
     kHeaders + "2 R. N... 100644 100644 100644 a b R100 new name.txt\0old name.txt\0"s,
     "main",
     std::string(kOid),
     1,
     0,
     0,
     {}},
    {"unmerged_path_with_spaces",
     kHeaders + "u UD N... 100644 100644 000000 100644 a b c my notes.txt\0"s,
     "main",
     std::string(kOid),
     1,
     0,
     0,
     {"UD my notes.txt"}},
    // The runner trims its output: the last record may lack its NUL.
    {"last_record_without_nul", kHeaders + "? a\0? b"s, "main", std::string(kOid), 0, 2, 0, {}},
    {"unknown_records_skipped",
     kHeaders + "! ignored.log\0# branch.ab +1 -2\0\0"s,
     "main",
     std::string(kOid),
     0,
     0,
     0,
     {}},
};

class ParseStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ParseStatus, ReadsEachRecord) {
  const StatusCase& c = GetParam();

  const qel::StatusScan scan = qel::parse_status(c.out);

  EXPECT_EQ(scan.branch, c.branch);
  EXPECT_EQ(scan.head, c.head);
  EXPECT_EQ(scan.changed, c.changed);
  EXPECT_EQ(scan.untracked, c.untracked);
  EXPECT_EQ(scan.stash, c.stash);
  // Flattened to strings so that one comparison checks count, order, code and path.
  std::vector<std::string> unmerged;
  unmerged.reserve(scan.unmerged.size());
  for (const qel::Unmerged& entry : scan.unmerged) unmerged.push_back(entry.xy + " " + entry.path);
  EXPECT_EQ(unmerged, c.unmerged);
}

// Row names become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Records, ParseStatus, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
