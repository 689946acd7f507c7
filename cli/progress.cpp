#include "progress.h"

#include <array>
#include <cstdio>
#include <string_view>

namespace qel::cli {
namespace {

using namespace std::string_view_literals;

// What git writes besides progress; the command's own message says it.
constexpr std::array kNotProgress = {"fatal:"sv, "error:"sv, "warning:"sv, "hint:"sv};

/// The fetch's summary of the refs it updated ("From URL", then
/// " * [new branch]  main -> origin/main"): the clone's own names, which
/// git's clone does not show either.
[[nodiscard]] bool is_ref_summary(std::string_view segment) {
  if (segment.starts_with("From ")) return true;
  constexpr std::string_view kFlags = "*+-t=!";
  return segment.size() > 3 && segment[0] == ' ' &&
         kFlags.find(segment[1]) != std::string_view::npos && segment[2] == ' ';
}

/// git clone's first and (for a copy) last line: "Cloning into '<dir>'...",
/// whose folder is the hidden one the clone is made in, and "done.".
[[nodiscard]] bool is_clone_frame(std::string_view segment) {
  return segment.starts_with("Cloning into ") || segment == "done.\n";
}

[[nodiscard]] bool is_progress(std::string_view segment) {
  for (const std::string_view prefix : kNotProgress) {
    if (segment.starts_with(prefix)) return false;
  }
  return !is_ref_summary(segment) && !is_clone_frame(segment);
}

}  // namespace

ProgressRelay::~ProgressRelay() {
  if (line_open_) {
    (void)std::fputc('\n', out_);
    (void)std::fflush(out_);
  }
}

void ProgressRelay::operator()(std::string_view piece) {
  bool wrote = false;
  while (!piece.empty()) {
    const auto end = piece.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      pending_.append(piece);
      break;
    }
    pending_.append(piece.substr(0, end + 1));
    piece.remove_prefix(end + 1);
    if (is_progress(pending_)) {
      (void)std::fwrite(pending_.data(), 1, pending_.size(), out_);
      line_open_ = pending_.back() == '\r';
      wrote = true;
    }
    pending_.clear();
  }
  if (wrote) (void)std::fflush(out_);
}

}  // namespace qel::cli
