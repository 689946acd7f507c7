// A child process of the bookkeeping tests: records failed pulls and
// recovered rebases against the data directory it inherits (QEL_HOME).
//   sync_record_child <rounds> <working tree with a rebase marker> <PATH without git>
// or records failures in one folder's own record:
//   sync_record_child folder <rounds> <folder>
#include <qel/git.h>
#include <qel/sync.h>

#include <expected>
#include <iostream>
#include <string>
#include <string_view>

#include "common/folder_record.h"
#include "common/outcome.h"
#include "platform/env.h"
#include "support/whole_number.h"

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "folder") {
    const auto rounds = qel::testing::whole_number(argv[2]);
    if (!rounds) {
      std::cerr << "rounds must be a number\n";
      return 2;
    }
    const qel::RecordTarget target{.slot = qel::RecordSlot{qel::folder_key(argv[3])},
                                   .remote_url = std::nullopt};
    for (int i = 0; i < *rounds; ++i) {
      (void)qel::record_outcome(qel::GitError{qel::Timeout{}}, qel::OutcomeRules{}, target);
    }
    return 0;
  }
  if (argc != 4) {
    std::cerr << "usage: sync_record_child <rounds> <dir> <path>\n";
    return 2;
  }
  // Set here rather than by the parent, so that the loader still finds this
  // program's own libraries on the inherited search path.
  if (!qel::platform::set_env("PATH", argv[3])) {
    std::cerr << "cannot set PATH\n";
    return 2;
  }
  const auto rounds = qel::testing::whole_number(argv[1]);
  if (!rounds) {
    std::cerr << "rounds must be a number\n";
    return 2;
  }
  const std::string dir = argv[2];
  const std::expected<std::string, qel::GitError> timed_out{std::unexpect, qel::Timeout{}};
  for (int i = 0; i < *rounds; ++i) {
    qel::record_pull_outcome(timed_out);
    qel::recover_stale_rebase(dir);
  }
  return 0;
}
