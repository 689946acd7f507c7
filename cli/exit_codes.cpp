/*
 * Ties each outcome of a command to its process exit code and its help text through one constexpr
 * table. exit_code searches the table, exit_codes_help prints it, and a static_assert rejects a
 * build in which a listed outcome has no row or several. A new outcome therefore needs a row, a
 * place in the list the assertion walks, and a name in to_string.
 */
#include "exit_codes.h"

#include <array>
#include <cstddef>
#include <initializer_list>

namespace qel::cli {

namespace {

// The results that one exit code stands for.
class Results {
 public:
  // Each result sets its own bit, so the order of the list and duplicates in it make no
  // difference.
  constexpr Results(std::initializer_list<Result> results) noexcept {
    for (const Result result : results) bits_ |= bit(result);
  }
  [[nodiscard]] constexpr bool contains(Result result) const noexcept {
    return (bits_ & bit(result)) != 0;
  }

 private:
  // The enumerator's position is the shift, so it must stay below the width of unsigned. Skipped
  // is 5 and Busy is 6, so the row for 75 holds 32 + 64 = 96.
  [[nodiscard]] static constexpr unsigned bit(Result result) noexcept {
    return 1U << static_cast<unsigned>(result);
  }
  unsigned bits_ = 0;
};

struct ExitCode {
  int code;
  Results results;
  std::string_view meaning;  // as --help lists it; the README's table says the same
};

// 75 is sysexits' EX_TEMPFAIL, which mail transfer agents use for "try later":
// services count it as success.
constexpr std::array kExitCodes{
    ExitCode{0, {Result::Ok}, "done, nothing to do included; also watch stopped by a signal"},
    ExitCode{1,
             {Result::Failed},
             "a git command failed (recorded in the sync record), or watching failed"},
    ExitCode{2, {Result::Usage}, "usage error"},
    ExitCode{3,
             {Result::Refused},
             "refused before anything ran: invalid branch or path, not a repository, not on the "
             "branch, unborn branch, a data directory that cannot be made or is a file"},
    ExitCode{75,
             {Result::Skipped, Result::Busy},
             "not now: the retry backoff is in force (--force syncs anyway), or another sync or "
             "pull holds the tree"},
    ExitCode{130,
             {Result::Cancelled},
             "stopped by a signal before it was done, the tree put back: 128 + the signal's "
             "number, as shells report it (130 Ctrl-C, 143 SIGTERM, 129 SIGHUP; on Windows 130 "
             "Ctrl-C, 143 any other console event)"},
};

// Kept by hand: an enumerator missing here escapes the static_assert, and without a row exit_code
// would give it 1.
constexpr std::array kAllResults{Result::Ok,      Result::Cancelled, Result::Failed, Result::Usage,
                                 Result::Refused, Result::Skipped,   Result::Busy};

[[nodiscard]] constexpr bool each_result_has_one_code() {
  for (const Result result : kAllResults) {
    std::size_t rows = 0;
    for (const ExitCode& row : kExitCodes) rows += row.results.contains(result) ? 1 : 0;
    // Zero rows would leave a result without a code; with two, exit_code would return the first
    // and the help would list both.
    if (rows != 1) return false;
  }
  return true;
}
static_assert(each_result_has_one_code(), "every result has exactly one exit code");

// Appends `text` as lines of at most `width` characters, the first after
// `first`, the rest after `indent`; words are never split.
void append_wrapped(std::string& out, std::string_view first, std::string_view indent,
                    std::string_view text, std::size_t width) {
  std::string line(first);
  bool line_has_word = false;
  while (!text.empty()) {
    // Text is split at single spaces; after the last word `end` is npos and the remaining text
    // becomes empty, which ends the loop.
    const auto end = text.find(' ');
    const auto word = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // The 1 is the space before the word. At width 78, a line of 70 characters still takes a
    // 7-letter word but sends an 8-letter one to the next line. A word too long for any line is
    // put on one anyway, since a line without words is never broken.
    if (line_has_word && line.size() + 1 + word.size() > width) {
      out += line + '\n';
      line = indent;
      line_has_word = false;
    }
    if (line_has_word) line += ' ';
    line += word;
    line_has_word = true;
  }
  // Writes the line still being filled; for empty text that is `first` alone.
  out += line + '\n';
}

}  // namespace

std::string_view to_string(Result result) noexcept {
  switch (result) {
    case Result::Ok: return "ok";
    case Result::Cancelled: return "cancelled";
    case Result::Failed: return "failed";
    case Result::Usage: return "usage";
    case Result::Refused: return "refused";
    case Result::Skipped: return "skipped";
    case Result::Busy: return "busy";
  }
  // Reached only by a value outside the enumerators. Having no default case lets compilers warn
  // when a new enumerator lacks a name.
  return "failed";
}

int exit_code(Result result) noexcept {
  for (const ExitCode& row : kExitCodes) {
    if (row.results.contains(result)) return row.code;
  }
  // Not reached: the static_assert above gives every result a row.
  return 1;
}

std::string exit_codes_help() {
  constexpr std::size_t kWidth = 78;
  constexpr std::string_view kIndent = "      ";
  std::string out = "Exit codes:\n";
  for (const ExitCode& row : kExitCodes) {
    std::string first = "  " + std::to_string(row.code);
    // Pads the code to the indent so that the first line aligns with the wrapped ones: "  75"
    // gains two spaces. A code of four digits would leave no gap, and a longer one would be cut.
    first.resize(kIndent.size(), ' ');
    append_wrapped(out, first, kIndent, row.meaning, kWidth);
  }
  return out;
}

}  // namespace qel::cli
