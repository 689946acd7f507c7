// git's progress of a transfer, passed on to the user's terminal.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace qel::cli {

/// Takes git's standard error piece by piece and writes its progress lines
/// ("remote: Counting objects", "Receiving objects: 40% ...", each update
/// ended by "\r") to `out` as they complete. git's own failure lines
/// ("fatal:", "error:", "warning:", "hint:") stay out: the command reports
/// the failure once, in its own words; so does the fetch's list of the refs
/// it updated, which git's own clone does not show.
class ProgressRelay {
 public:
  explicit ProgressRelay(std::FILE* out) : out_(out) {}
  ProgressRelay(const ProgressRelay&) = delete;
  ProgressRelay& operator=(const ProgressRelay&) = delete;
  /// Ends a line that an update left open, so that what follows starts on a
  /// line of its own.
  ~ProgressRelay();

  void operator()(std::string_view piece);

 private:
  std::FILE* out_;
  std::string pending_;     // the segment not yet ended by "\r" or "\n"
  bool line_open_ = false;  // the last segment written ended in "\r"
};

}  // namespace qel::cli
