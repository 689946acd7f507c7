#include "common/sync_fixtures.h"

#include <cerrno>
#include <chrono>
#include <exception>
#include <expected>
#include <fstream>
#include <system_error>
#include <utility>

#include "common/text.h"
#include "harness/assert.h"
#include "platform/env.h"
#include "platform/file.h"

namespace qel::check {
namespace {

constexpr std::string_view kHomeVariable = "QEL_HOME";

// A path as the exact text git is given. A path with parts that are not
// Unicode would reach git altered, so the check stops before starting it.
std::string path_text(const std::filesystem::path& path) {
  std::string text = platform::path_to_utf8(path);
  // The round trip shows any loss: a part that was replaced on the way to UTF-8 comes back as a
  // different path.
  if (platform::path_from_utf8(text) != path) {
    fail("path is not valid Unicode text: " + dir_form(path));
  }
  return text;
}

// One git child with empty standard input and both outputs captured, waited
// for without limit. The fixtures never kill git, so it stays in our process
// group: a Ctrl-C at the terminal stops it together with the check.
std::expected<ProcessOutput, std::error_code> run_git_child(std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = "git";
  spec.args = std::move(args);
  spec.stdin_mode = platform::StdinMode::Null;
  spec.output_mode = platform::OutputMode::Pipe;
  spec.own_group = false;
  auto child = platform::Process::spawn(spec);
  if (!child) return std::unexpected(child.error());
  // What git wrote just before it ended may still be in the pipes: a grace of
  // zero would lose it (seen under wine). Only a helper that git left running
  // would hold them longer.
  platform::Outputs outputs = child->read_outputs(std::chrono::seconds(5));
  auto status = child->wait();
  if (!status) fail("waiting for git failed: " + status.error().message());
  child->reap();
  return ProcessOutput{*status, std::move(outputs.stdout_bytes), std::move(outputs.stderr_bytes)};
}

// Decodes lossily because git may print bytes that are not UTF-8, such as file names, and the
// failure message must still be built.
std::string stderr_text(const ProcessOutput& output) {
  return decode_utf8_lossy(output.stderr_bytes);
}

void set_home(std::string_view value) {
  if (auto done = platform::set_env(kHomeVariable, value); !done) {
    fail("failed to set " + std::string(kHomeVariable) + ": " + done.error().message());
  }
}

void unset_home() {
  if (auto done = platform::unset_env(kHomeVariable); !done) {
    fail("failed to remove " + std::string(kHomeVariable) + ": " + done.error().message());
  }
}

}  // namespace

std::string args_form(std::span<const std::string> args) {
  std::string form = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i != 0) form += ", ";
    form += qel::quoted(args[i]);
  }
  form += "]";
  return form;
}

std::string dir_form(const std::filesystem::path& dir) {
  return qel::quoted(platform::path_to_utf8(dir));
}

// Does not use run_git_child, which stops the check when waiting fails; here each failure has to
// become false.
bool git_available() {
  platform::ProcessSpec spec;
  spec.program = "git";
  spec.args = {"--version"};
  spec.stdin_mode = platform::StdinMode::Inherit;
  spec.output_mode = platform::OutputMode::Null;
  spec.own_group = false;
  auto child = platform::Process::spawn(spec);
  if (!child) return false;
  auto status = child->wait();
  if (!status) return false;
  child->reap();
  return status->success();
}

HomeOverride::HomeOverride(const std::filesystem::path& dir)
    : unwinding_at_start_(std::uncaught_exceptions()) {
  // Converted before the variable is touched: when this stops the check, the constructor has not
  // finished, no destructor runs, and nothing needs restoring.
  const std::string text = path_text(dir);
  if (auto current = platform::get_env(kHomeVariable)) previous_ = std::move(*current);
  set_home(text);
}

// Destructors are noexcept by default, and a throw from set_home or unset_home would then
// terminate the process; noexcept(false) lets it stop the check.
HomeOverride::~HomeOverride() noexcept(false) {
  // A check that is already stopping keeps its first message; throwing now
  // would end the process.
  if (std::uncaught_exceptions() > unwinding_at_start_) {
    // Calls the platform functions directly and drops their results, because set_home and
    // unset_home throw on failure. The count is compared with the one at construction, not with
    // zero: a guard made during unwinding starts at 1, and still at 1 it takes the normal path
    // below.
    if (previous_) {
      (void)platform::set_env(kHomeVariable, *previous_);
    } else {
      (void)platform::unset_env(kHomeVariable);
    }
    return;
  }
  if (previous_) {
    set_home(*previous_);
  } else {
    unset_home();
  }
}

// A non-zero exit is an ordinary result here, so a caller can run a command that is expected to
// fail and look at the status itself.
ProcessOutput git_output(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> full{"-C", path_text(dir)};
  full.insert(full.end(), args.begin(), args.end());
  auto output = run_git_child(std::move(full));
  if (!output) fail("git spawn failed: " + output.error().message());
  return std::move(*output);
}

void git_ok(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  (void)git_stdout(dir, args);
}

std::string git_stdout(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  const ProcessOutput output = git_output(dir, args);
  if (!output.status.success()) {
    fail("git " + args_form(args) + " failed in " + dir_form(dir) + ": " + stderr_text(output));
  }
  // git ends its answer with a newline; trimmed, "main\n" becomes "main" and can be passed on as
  // an argument.
  return std::string(trim_white_space(decode_utf8_lossy(output.stdout_bytes)));
}

std::string current_branch(const std::filesystem::path& dir) {
  // symbolic-ref reads the name stored in HEAD without resolving a commit, which is why an unborn
  // branch works. With a detached HEAD it fails and stops the check.
  return git_stdout(dir, {"symbolic-ref", "--short", "HEAD"});
}

void init_bare_remote(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) fail("failed to create " + dir_form(path) + ": " + error.message());
  const std::string where = path_text(path);

  auto first = run_git_child({"init", "--bare", "--initial-branch=main", where});
  if (!first) fail("git init --bare spawn failed: " + first.error().message());
  // Any unsuccessful exit leads to the second attempt, not just a rejected flag; a lasting problem
  // is then reported with the second run's error text.
  if (first->status.success()) return;

  // An older git rejects the flag; the repository then starts on git's own
  // default branch, and the check reads the name from its clone.
  auto second = run_git_child({"init", "--bare", where});
  if (!second) fail("git init --bare (no flag) spawn failed: " + second.error().message());
  if (!second->status.success()) fail("git init --bare failed: " + stderr_text(*second));
}

void clone_repo(const std::filesystem::path& remote, const std::filesystem::path& dest) {
  // The identity goes into the clone's configuration with the clone itself:
  // each git start more is slow under wine.
  auto cloned =
      run_git_child({"clone", "-c", "user.email=" + std::string(kScratchEmail), "-c",
                     "user.name=" + std::string(kScratchName), path_text(remote), path_text(dest)});
  if (!cloned) fail("git clone spawn failed: " + cloned.error().message());
  if (!cloned->status.success()) fail("git clone failed: " + stderr_text(*cloned));
}

std::string commit_file(const std::filesystem::path& dir, std::string_view file,
                        std::string_view content, std::string_view message) {
  const std::filesystem::path target = dir / platform::path_from_utf8(file);
  {
    // Cleared first, or a value left by an earlier call could be reported as the cause of a failed
    // write.
    errno = 0;
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (out) out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closed explicitly because buffered bytes may be written only now; the stream's destructor
    // would hide a failure.
    if (out) out.close();
    if (!out) {
      // Streams need not set errno, so a failure that left it at 0 is reported as EIO.
      const std::error_code error(errno != 0 ? errno : EIO, std::generic_category());
      fail("failed to write " + dir_form(target) + ": " + error.message());
    }
  }
  git_ok(dir, {"add", std::string(file)});
  // The -c settings must come before `commit`, since after it -c is an option of commit itself.
  // Content equal to what is already committed leaves nothing to commit, so git fails and the
  // check stops.
  const ProcessOutput committed = git_output(
      dir, {"-c", "user.email=" + std::string(kScratchEmail), "-c",
            "user.name=" + std::string(kScratchName), "commit", "-m", std::string(message)});
  if (!committed.status.success()) {
    fail("git commit failed in " + dir_form(dir) + ": " + stderr_text(committed));
  }
  return git_stdout(dir, {"rev-parse", "--short", "HEAD"});
}

std::string read_text(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes || !is_valid_utf8(*bytes)) return {};
  std::string text;
  text.reserve(bytes->size());
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    // Drops a CR only directly before an LF: "a\r\nb\rc" becomes "a\nb\rc". The bounds test keeps
    // a CR that ends the file. git may check text out with CR LF, while commit_file writes the
    // bytes unchanged.
    if ((*bytes)[i] == '\r' && i + 1 < bytes->size() && (*bytes)[i + 1] == '\n') continue;
    text += (*bytes)[i];
  }
  return text;
}

}  // namespace qel::check
