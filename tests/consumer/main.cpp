// A tiny application built against the qel package: it makes a scratch remote
// with two clones, commits and pushes in one, pulls the other up to date with
// the engine, syncs a change of its own back and shows the sync record. Exits 0
// when the pulled file arrived and the remote has the synced commit, and then
// removes the repositories it made.
//   qel_consumer <scratch-folder>   (QEL_HOME names a scratch data directory)
#include <qel/fatal.h>
#include <qel/git.h>
#include <qel/settings_store.h>
#include <qel/sync.h>
#include <qel/sync_cycle.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One git command with a generous limit; false (and a message) when it failed.
bool git(std::initializer_list<std::string> args) {
  const std::vector<std::string> argv(args);
  auto done = qel::run_git(argv, std::nullopt, std::chrono::seconds(60));
  if (!done) {
    std::cerr << "git " << *args.begin() << " failed: " << qel::debug_form(done.error()) << '\n';
  }
  return done.has_value();
}

int run(const fs::path& base) {
  const fs::path remote = base / "remote.git", mine = base / "mine", theirs = base / "theirs";
  const std::string who = "-c", name = "user.name=consumer", mail = "user.email=consumer@localhost";
  if (!git({"init", "-q", "--bare", "-b", "main", remote.string()}) ||
      !git({"clone", "-q", remote.string(), theirs.string()}) ||
      !git({"-C", theirs.string(), "checkout", "-q", "-b", "main"})) {
    return 1;
  }
  std::ofstream(theirs / "notes.txt") << "first\n";
  if (!git({"-C", theirs.string(), "add", "notes.txt"}) ||
      !git({"-C", theirs.string(), who, name, who, mail, "commit", "-q", "-m", "first"}) ||
      !git({"-C", theirs.string(), "push", "-q", "origin", "main"}) ||
      !git({"clone", "-q", "-b", "main", remote.string(), mine.string()})) {
    return 1;
  }
  // A second commit that only the remote has: the pull must bring it.
  std::ofstream(theirs / "todo.txt") << "second\n";
  if (!git({"-C", theirs.string(), "add", "todo.txt"}) ||
      !git({"-C", theirs.string(), who, name, who, mail, "commit", "-q", "-m", "second"}) ||
      !git({"-C", theirs.string(), "push", "-q", "origin", "main"})) {
    return 1;
  }

  if (auto pulled = qel::pull_branch("main", mine); !pulled) {
    std::cerr << "pull_branch failed: " << qel::debug_form(pulled.error()) << '\n';
    return 1;
  }
  if (!fs::exists(mine / "todo.txt")) {
    std::cerr << "pull_branch succeeded but todo.txt did not arrive\n";
    return 1;
  }

  // A change made here: one sync cycle commits it and pushes it to the remote.
  std::ofstream(mine / "from-here.txt") << "third\n";
  qel::SyncOptions options;
  options.commit_message = "from the consumer";
  auto synced = qel::sync_branch("main", mine, options);
  if (!synced) {
    std::cerr << "sync_branch failed: " << qel::debug_form(synced.error()) << '\n';
    return 1;
  }
  const std::vector<std::string> last{"-C", remote.string(), "log", "-1", "--format=%s", "main"};
  auto subject = qel::run_git(last, std::nullopt, std::chrono::seconds(60));
  if (!subject || *subject != options.commit_message || synced->pushed_commits != 1) {
    std::cerr << "sync_branch succeeded but the remote's main does not end in its commit\n";
    return 1;
  }

  const qel::SyncSettings record = qel::load_sync_settings();
  std::cout << "pulled main into " << mine.string() << ", synced " << synced->committed_files
            << " file back; record in " << qel::settings_path().string()
            << ", consecutive failures " << record.consecutive_failures << ", sync due "
            << (qel::sync_due(record, std::chrono::system_clock::now()) ? "yes" : "no") << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::getenv("QEL_HOME") == nullptr) {
    std::cerr << "usage: QEL_HOME=<scratch data directory> qel_consumer <empty scratch folder>\n";
    return 2;
  }
  try {
    const fs::path base = fs::absolute(argv[1]);
    fs::create_directories(base);
    if (!fs::is_empty(base)) {
      std::cerr << base.string() << " is not empty (a failed run keeps its repositories there)\n";
      return 2;
    }
    const int status = run(base);
    // A failed run keeps its repositories to look at; a passed one leaves nothing.
    if (status == 0) {
      for (const char* made : {"remote.git", "mine", "theirs"}) fs::remove_all(base / made);
    }
    return status;
  } catch (const qel::FatalError& stop) {  // the engine's unrecoverable stop
    std::cerr << "qel stopped: " << stop.what() << '\n';
  } catch (const std::exception& error) {
    std::cerr << "error: " << error.what() << '\n';
  }
  return 1;
}
