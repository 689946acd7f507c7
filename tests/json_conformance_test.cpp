/*
 * Runs a JSON parser over the files of a conformance corpus and checks which texts it accepts.
 * corpus_files() lists the files for both tests, and the first letter of a file name picks the
 * expected verdict: y must be accepted, n must be rejected, and other names are looked up in
 * kImplementationDefined. The second test takes the accepted texts through render_text and back to
 * see that the rendered form is stable. A corpus that cannot be listed becomes a single entry with
 * an empty file name, on which both tests skip.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.h"

namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = fs::path(QEL_SHARED_DIR) / "data" / "json-conformance" / "test_parsing";

// What the settings reader makes of the texts the corpus leaves to the
// implementation. Numbers that overflow the double range are rejected,
// underflow and oversized integers are held as doubles; every text that is
// not UTF-8, or whose escapes name an unpaired surrogate, is rejected since
// the value must be valid UTF-8; too deep nesting and a byte-order mark reject.
const std::map<std::string, bool, std::less<>> kImplementationDefined = {
    {"i_number_double_huge_neg_exp.json", true},
    {"i_number_huge_exp.json", false},
    {"i_number_neg_int_huge_exp.json", false},
    {"i_number_pos_double_huge_exp.json", false},
    {"i_number_real_neg_overflow.json", false},
    {"i_number_real_pos_overflow.json", false},
    {"i_number_real_underflow.json", true},
    {"i_number_too_big_neg_int.json", true},
    {"i_number_too_big_pos_int.json", true},
    {"i_number_very_big_negative_int.json", true},
    {"i_object_key_lone_2nd_surrogate.json", false},
    {"i_string_1st_surrogate_but_2nd_missing.json", false},
    {"i_string_1st_valid_surrogate_2nd_invalid.json", false},
    {"i_string_UTF-16LE_with_BOM.json", false},
    {"i_string_UTF-8_invalid_sequence.json", false},
    {"i_string_UTF8_surrogate_U+D800.json", false},
    {"i_string_incomplete_surrogate_and_escape_valid.json", false},
    {"i_string_incomplete_surrogate_pair.json", false},
    {"i_string_incomplete_surrogates_escape_valid.json", false},
    {"i_string_invalid_lonely_surrogate.json", false},
    {"i_string_invalid_surrogate.json", false},
    {"i_string_invalid_utf-8.json", false},
    {"i_string_inverted_surrogates_U+1D11E.json", false},
    {"i_string_iso_latin_1.json", false},
    {"i_string_lone_second_surrogate.json", false},
    {"i_string_lone_utf8_continuation_byte.json", false},
    {"i_string_not_in_unicode_range.json", false},
    {"i_string_overlong_sequence_2_bytes.json", false},
    {"i_string_overlong_sequence_6_bytes.json", false},
    {"i_string_overlong_sequence_6_bytes_null.json", false},
    {"i_string_truncated-utf-8.json", false},
    {"i_string_utf16BE_no_BOM.json", false},
    {"i_string_utf16LE_no_BOM.json", false},
    {"i_structure_500_nested_arrays.json", false},
    {"i_structure_UTF-8_BOM_empty_object.json", false},
};

struct CorpusFile {
  std::string file;  // file name in the corpus; empty when the corpus is missing
  std::string test_name;
};

// googletest finds this overload by argument-dependent lookup, so a failing case is shown by its
// file name instead of a byte dump of the struct.
void PrintTo(const CorpusFile& c, std::ostream* os) { *os << c.file; }

std::vector<CorpusFile> corpus_files() {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing directory sets ec at construction and the loop body does not run. An error while
  // iterating ends the loop but keeps the names found so far.
  for (auto it = fs::directory_iterator(kCorpus, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().extension() == ".json") names.push_back(it->path().filename().string());
  }
  // The one empty entry gives the parameterised suite a case to run, so a missing corpus is
  // reported as a skip.
  if (names.empty()) return {CorpusFile{}};
  // Directory iteration has no specified order; sorting keeps the test order and the suffixes
  // given below the same from run to run.
  std::sort(names.begin(), names.end());

  std::vector<CorpusFile> files;
  std::set<std::string> used;
  for (auto& name : names) {
    // Cuts off the five characters of ".json", which the extension check above guarantees.
    std::string id = name.substr(0, name.size() - 5);
    for (char& c : id) {
      // Test names may hold letters, digits and underscores. Two files can then meet in one name:
      // "a+b.json" and "a-b.json" both become "a_b", and the second is stored as "a_b_".
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    while (!used.insert(id).second) id += "_";
    files.push_back({std::move(name), std::move(id)});
  }
  return files;
}

// Binary mode keeps line ends and invalid bytes as they are in the file. A file that cannot be
// opened gives an empty string.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class Corpus : public testing::TestWithParam<CorpusFile> {};

TEST_P(Corpus, ReaderGivesTheExpectedVerdict) {
  const auto& c = GetParam();
  // Must come before the switch, since front() on an empty name is undefined.
  if (c.file.empty()) GTEST_SKIP() << "JSON conformance corpus not found at " << kCorpus;
  const std::string bytes = read_bytes(kCorpus / c.file);
  const bool accepted = qel::json::parse_text(bytes).has_value();

  switch (c.file.front()) {
    case 'y': EXPECT_TRUE(accepted); break;
    case 'n': EXPECT_FALSE(accepted); break;
    default: {
      const auto expected = kImplementationDefined.find(c.file);
      // Stops the test before the end iterator is dereferenced; a corpus file without a table
      // entry fails here until its outcome is stated.
      ASSERT_NE(expected, kImplementationDefined.end()) << c.file << " has no stated outcome";
      EXPECT_EQ(accepted, expected->second);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, Corpus, testing::ValuesIn(corpus_files()), [](const auto& row) {
  return row.param.file.empty() ? std::string("CorpusMissing") : row.param.test_name;
});

TEST(Corpus, AcceptedTextsRenderAndReadBackUnchanged) {
  std::size_t checked = 0;
  for (const auto& c : corpus_files()) {
    if (c.file.empty()) GTEST_SKIP() << "JSON conformance corpus not found at " << kCorpus;
    const auto value = qel::json::parse_text(read_bytes(kCorpus / c.file));
    // Rejected texts have nothing to render; their verdicts are the concern of the test above.
    if (!value) continue;
    const auto text = qel::json::render_text(*value);
    ASSERT_TRUE(text) << c.file;
    const auto again = qel::json::parse_text(text.value());
    if (!again) {
      ADD_FAILURE() << c.file << ": the rendered text is rejected";
      continue;
    }
    // Compares the two renderings, not the parsed values, so the first rendering must already be
    // in its final form.
    EXPECT_EQ(qel::json::render_text(*again), text) << c.file;
    ++checked;
  }
  // Without this a parser that rejects everything would pass the loop unnoticed.
  EXPECT_GT(checked, 0u);
}

}  // namespace
