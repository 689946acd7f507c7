// The Windows process layer under wine: quoting, pipes, exit codes, program
// lookup, inheritance and the job object that takes descendants down.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/file.h"
#include "platform/process.h"
#include "support/scratch_env.h"
#include "win_test_support.h"

namespace qel::platform {
namespace {

using namespace std::chrono_literals;
using qel::testing::child_program;
using qel::testing::EnvGuard;
using qel::testing::ScratchDir;

// Used where a read must end because the pipes close. Ten minutes is far longer than a healthy run
// needs, so a test that reaches it has failed to close a pipe.
constexpr auto kLongGrace = std::chrono::milliseconds(std::chrono::minutes(10));

// The first of the args picks what the child program does ("argv", "flood", "sleep" and so on) and
// the rest are its operands. Other fields keep their defaults, and tests change them on the
// returned spec.
ProcessSpec child_spec(std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = path_to_utf8(child_program());
  spec.args = std::move(args);
  return spec;
}

struct ChildRun {
  ExitStatus status;
  Outputs outputs;
};

// A failed spawn is recorded as a test failure and gives a default ChildRun, so the caller still
// runs its own checks. The stdin text is used only when the spec asks for a pipe.
ChildRun run_child(const ProcessSpec& spec, std::string_view stdin_text = {}) {
  auto process = Process::spawn(spec);
  EXPECT_TRUE(process.has_value()) << (process ? "" : process.error().message());
  if (!process) return {};
  if (spec.stdin_mode == StdinMode::Pipe) process->write_stdin_and_close(stdin_text);
  ChildRun run;
  // Read before waiting: a child that has filled a pipe blocks until somebody drains it, and a
  // wait placed first would then never end.
  run.outputs = process->read_outputs(kLongGrace);
  auto status = process->wait();
  EXPECT_TRUE(status.has_value());
  if (status) run.status = *status;
  // Reaping without a kill is the path on which DetachedHelperOutlivesASuccessfulRun expects a
  // helper to stay alive.
  process->reap();
  return run;
}

// The length in front of each argument keeps boundaries visible: {"a b"} gives "3:a b" but {"a",
// "b"} gives "1:a1:b", and an empty argument still shows as "0:". Lengths are UTF-8 bytes, and the
// format must match what the child prints in "argv" mode.
std::string framed(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& arg : args) out += std::to_string(arg.size()) + ":" + arg;
  return out;
}

// Ends a process by id when the test is over: a descendant that outlives its
// test would keep wine's output open and stall CTest.
class KillById {
 public:
  explicit KillById(DWORD id) : id_(id) {}
  // A copy would end the process a second time, when Windows may already have given its id to
  // another one.
  KillById(const KillById&) = delete;
  KillById& operator=(const KillById&) = delete;
  ~KillById() {
    // An id that no longer names a process cannot be opened, and then nothing is left to do.
    // SYNCHRONIZE is there for the wait, without which the destructor could return before the
    // process is gone.
    if (const HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id_)) {
      ::TerminateProcess(process, 1);
      ::WaitForSingleObject(process, 60'000);
      ::CloseHandle(process);
    }
  }

 private:
  DWORD id_;
};

// ---- Argument quoting -------------------------------------------------------

struct QuoteCase {
  // Becomes part of the test's name, so it must be unique in the table and made of letters, digits
  // and underscores.
  std::string_view name;
  std::string arg;
  // Keeps test listings short and printable; the default output would show the whole argument,
  // 16001 bytes of it for "Long".
  friend void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }
};

const QuoteCase kQuoteCases[] = {
    {"Empty", ""},
    {"Plain", "plain"},
    {"Blank", "two words"},
    {"Tab", "tab\there"},
    {"PaddedBlanks", "  padded  "},
    {"Quotes", "say \"hi\""},
    {"LoneQuote", "\""},
    {"TrailingBackslash", "dir\\"},
    {"TrailingBackslashWithBlank", "C:\\Program Files\\"},
    {"BackslashesBeforeQuote", "a\\\\\"b"},
    {"BackslashQuote", "\\\""},
    {"OnlyBackslashes", "\\\\\\"},
    {"UncPath", "\\\\server\\share\\dir with blank\\"},
    {"LineFeed", "line\nbreak"},
    {"NonAscii", "\xC3\xA9\xE4\xB8\xAD\xF0\x9D\x84\x9E"},
    {"ShellCharacters", "%PATH% ^ & | < > ( ) ! ;"},
    {"Wildcards", "*.txt ?"},
    {"OptionWithQuotes", "--format=\"%h %s\" \\"},
    {"Long", std::string(8000, 'x') + " " + std::string(8000, '\\')},
};

class ArgumentQuoting : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(ArgumentQuoting, ArrivesAsExactlyOneArgvEntry) {
  // The brackets around it show an argument that split or merged.
  const std::vector<std::string> args = {"[", GetParam().arg, "]"};
  // The mode word is consumed by the child and not echoed, so the expected text frames only the
  // arguments after it.
  std::vector<std::string> spec_args = {"argv"};
  spec_args.insert(spec_args.end(), args.begin(), args.end());
  const ChildRun run = run_child(child_spec(spec_args));
  EXPECT_EQ(run.status.code, 0);
  EXPECT_EQ(run.outputs.stdout_bytes, framed(args));
}

INSTANTIATE_TEST_SUITE_P(Windows, ArgumentQuoting, ::testing::ValuesIn(kQuoteCases),
                         [](const auto& row) { return std::string(row.param.name); });

// A wrong quote or backslash in one argument can swallow or split the next, which shows best with
// difficult arguments side by side.
TEST(ArgumentQuotingAll, EveryCaseInOneCommandLine) {
  std::vector<std::string> args;
  for (const auto& c : kQuoteCases) {
    // The long argument is left to the parameterised test.
    if (c.name != "Long") args.push_back(c.arg);
  }
  std::vector<std::string> spec_args = {"argv"};
  spec_args.insert(spec_args.end(), args.begin(), args.end());
  EXPECT_EQ(run_child(child_spec(spec_args)).outputs.stdout_bytes, framed(args));
}

// ---- Streams and exit codes ------------------------------------------------

TEST(ProcessStreams, BothPipesFullAtOnceDoNotDeadlock) {
  // 8 MiB per stream is far more than a pipe buffers. A reader that drained one stream to its end
  // before touching the other would leave the child blocked on the second.
  constexpr std::size_t kOut = 8u << 20, kErr = 8u << 20;
  const ChildRun run = run_child(child_spec({"flood", std::to_string(kOut), std::to_string(kErr)}));
  EXPECT_EQ(run.status.code, 0);
  // The sizes are asserted, not just expected, because the spot checks below index into both
  // strings.
  ASSERT_EQ(run.outputs.stdout_bytes.size(), kOut);
  ASSERT_EQ(run.outputs.stderr_bytes.size(), kErr);
  // Spot checks of the pattern: nothing lost or reordered across reads.
  for (std::size_t at :
       {std::size_t{0}, std::size_t{65535}, std::size_t{65536}, kOut / 2 + 7, kOut - 1}) {
    // The byte at offset n is 'a' + n % 26, so 65535 must hold 'p' and 65536 'q'. These two sit on
    // either side of a 64 KiB boundary, where a lost or repeated chunk would shift the pattern.
    EXPECT_EQ(run.outputs.stdout_bytes[at], static_cast<char>('a' + at % 26)) << at;
    EXPECT_EQ(run.outputs.stderr_bytes[at], static_cast<char>('a' + at % 26)) << at;
  }
}

// In this mode the child copies its stdin to stdout and writes the byte count to stderr. The "0"
// proves that it reached the end of its input, which an empty stdout alone would not.
TEST(ProcessStreams, NullStdinReadsAsEmpty) {
  const ChildRun run = run_child(child_spec({"echo-stdin"}));
  EXPECT_EQ(run.outputs.stdout_bytes, "");
  EXPECT_EQ(run.outputs.stderr_bytes, "0");
}

TEST(ProcessStreams, PipedStdinArrivesByteForByte) {
  ProcessSpec spec = child_spec({"echo-stdin"});
  spec.stdin_mode = StdinMode::Pipe;
  // The explicit length of 15 keeps the NUL and what follows; without it the string would stop
  // after 9 bytes. CR LF and NUL would expose text-mode translation or C-string handling, and the
  // extra 1 MiB makes the write larger than a pipe buffer. The child must count 1048591 bytes.
  std::string text = std::string("line\r\nnul\0byte\n", 15) + std::string(1u << 20, 'z');
  const ChildRun run = run_child(spec, text);
  EXPECT_EQ(run.outputs.stdout_bytes, text);
  EXPECT_EQ(run.outputs.stderr_bytes, std::to_string(text.size()));
}

TEST(ProcessStreams, NullOutputDiscardsBothStreams) {
  ProcessSpec spec = child_spec({"flood", "100000", "100000"});
  // The child still writes 100000 bytes to each stream with nobody reading, so exit code 0 means
  // that the writes neither failed nor blocked.
  spec.output_mode = OutputMode::Null;
  const ChildRun run = run_child(spec);
  EXPECT_EQ(run.status.code, 0);
  EXPECT_EQ(run.outputs.stdout_bytes, "");
  EXPECT_EQ(run.outputs.stderr_bytes, "");
}

TEST(ProcessStreams, ChildSeesTheLiveEnvironment) {
  EnvGuard restore("QEL_WIN_PROBE");
  // The two-byte UTF-8 letter shows that the value survives the conversion to the wide environment
  // and back.
  ASSERT_TRUE(set_env("QEL_WIN_PROBE", "v\xC3\xA4lue with blank").has_value());
  EXPECT_EQ(run_child(child_spec({"env", "QEL_WIN_PROBE"})).outputs.stdout_bytes,
            "v\xC3\xA4lue with blank");
  // A second spawn after the removal shows that the environment is taken at each start and not
  // remembered from the first. The child prints "<unset>" so that a missing variable differs from
  // an empty one.
  ASSERT_TRUE(unset_env("QEL_WIN_PROBE").has_value());
  EXPECT_EQ(run_child(child_spec({"env", "QEL_WIN_PROBE"})).outputs.stdout_bytes, "<unset>");
}

// The child prints its own process id. The two would differ if id() named some process in between,
// such as a launcher.
TEST(ProcessStreams, IdIsTheChildsOwn) {
  auto process = Process::spawn(child_spec({"pid"}));
  ASSERT_TRUE(process.has_value());
  const auto outputs = process->read_outputs(kLongGrace);
  EXPECT_EQ(outputs.stdout_bytes, std::to_string(process->id()));
  ASSERT_TRUE(process->wait().has_value());
}

struct ExitCase {
  std::string_view name;
  std::vector<std::string> args;
  // Windows exit codes are 32 bits wide and unsigned, so the table holds them as DWORD.
  DWORD code;
  friend void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }
};

class ExitCodes : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitCodes, ComeBackWhole) {
  // The status keeps the code in an int with the same bits: 0xDEADBEEF is expected as -559038737.
  // A code cut down to one byte would turn 256 into 0, a false success.
  EXPECT_EQ(run_child(child_spec(GetParam().args)).status.code, static_cast<int>(GetParam().code));
}

INSTANTIATE_TEST_SUITE_P(Windows, ExitCodes,
                         ::testing::ValuesIn(std::vector<ExitCase>{
                             {"Zero", {"exit", "0"}, 0},
                             {"One", {"exit", "1"}, 1},
                             {"Byte", {"exit", "255"}, 255},
                             {"PastAByte", {"exit", "256"}, 256},
                             {"HighBitSet", {"exit", "0xDEADBEEF"}, 0xDEADBEEF},
                             // The crash filter of the test programs ends a
                             // crash with the exception code.
                             {"AccessViolation", {"crash"}, 0xC0000005},
                         }),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- Program lookup ----------------------------------------------------------

class ProgramLookup : public ::testing::Test {
 protected:
  // Leaves two folders in the scratch directory: one with a blank in its name that holds the child
  // program as git.exe, and one with nothing in it. PATH and the current directory are left to
  // each test.
  void SetUp() override {
    bin_ = scratch_.path() / L"dir with blank";
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(empty_);
    std::filesystem::copy_file(child_program(), bin_ / L"git.exe");
  }
  // Runs before scratch_ is destroyed. Windows does not remove a folder that is some process's
  // current directory, so the test process has to leave it first.
  void TearDown() override { ::SetCurrentDirectoryW(old_cwd_.c_str()); }

  // Replaces the whole PATH, so no git installed on the machine can be found. A failed assertion
  // here returns from this helper only, and the test goes on.
  static void set_path(const std::wstring& value) {
    ASSERT_TRUE(::SetEnvironmentVariableW(L"PATH", value.c_str()));
  }

  // The bare name, without folder or extension, is what forces spawn() to search PATH.
  static ProcessSpec git(std::vector<std::string> args) {
    ProcessSpec spec;
    spec.program = "git";
    spec.args = std::move(args);
    return spec;
  }

  // Member order matters: this guard is built before a test can change PATH and destroyed after
  // the members below.
  EnvGuard path_restore_{"PATH"};
  std::filesystem::path old_cwd_ = std::filesystem::current_path();
  ScratchDir scratch_;
  std::filesystem::path bin_;
  // Built from scratch_ and therefore declared after it.
  std::filesystem::path empty_ = scratch_.path() / L"empty";
};

TEST_F(ProgramLookup, FindsGitExeOnPathWithQuotedAndEmptyEntries) {
  // The value has the form <empty folder>;;"<folder with blank>". The search has to go past a
  // folder without git and an entry of no length, then take the quotes off the third.
  set_path(empty_.native() + L";;\"" + bin_.native() + L"\"");
  const ChildRun run = run_child(git({"argv", "--version"}));
  EXPECT_EQ(run.status.code, 0);
  EXPECT_EQ(run.outputs.stdout_bytes, framed({"--version"}));
}

TEST_F(ProgramLookup, IgnoresTheCurrentDirectory) {
  // A git.exe in the folder the application happens to run in is not git.
  set_path(empty_.native());
  // CreateProcess, given a bare name, searches the current directory by itself, so this would
  // start git.exe if the name were handed to it unresolved.
  ASSERT_TRUE(::SetCurrentDirectoryW(bin_.c_str()));
  auto process = Process::spawn(git({"argv"}));
  ASSERT_FALSE(process.has_value());
  EXPECT_EQ(process.error().value(), ERROR_FILE_NOT_FOUND);
}

TEST_F(ProgramLookup, NoGitOnPathIsAStartFailure) {
  set_path(empty_.native());
  EXPECT_FALSE(Process::spawn(git({"--version"})).has_value());
  // An empty PATH must fail like one that lists only folders without git.
  set_path(L"");
  EXPECT_FALSE(Process::spawn(git({"--version"})).has_value());
}

// A PATH entry that is not absolute names a place relative to wherever the
// application runs; each case puts a git.exe there.
struct RelativeEntryCase {
  std::string_view name;
  std::wstring cwd;  // under the scratch directory
  std::wstring
      entry;  // %DRIVE% is the scratch directory's drive ("C:"), %ROOTLESS% its path after it
  friend void PrintTo(const RelativeEntryCase& c, std::ostream* os) { *os << c.name; }
};

// ProgramLookup is already a ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class RelativePathEntry : public ProgramLookup,
                          public ::testing::WithParamInterface<RelativeEntryCase> {};

TEST_P(RelativePathEntry, IsSkipped) {
  const std::wstring scratch = scratch_.path().native();
  // The splitting below needs a path that starts with a drive letter and a colon; a network path
  // would make both tokens meaningless.
  ASSERT_GE(scratch.size(), 3u);
  ASSERT_EQ(scratch[1], L':');
  std::wstring entry = GetParam().entry;
  // Replaces the first occurrence of a token and leaves entries without it unchanged.
  const auto put = [&entry](std::wstring_view token, const std::wstring& value) {
    if (const auto at = entry.find(token); at != std::wstring::npos)
      entry.replace(at, token.size(), value);
  };
  // With a scratch directory of C:\t\s, "%DRIVE%dir with blank" becomes "C:dir with blank",
  // relative to the current directory of drive C, and "%ROOTLESS%\dir with blank" becomes
  // "\t\s\dir with blank", relative to the current drive. Both look nearly absolute but still
  // depend on where the process runs.
  put(L"%DRIVE%", scratch.substr(0, 2));
  put(L"%ROOTLESS%", scratch.substr(2));
  set_path(entry + L";" + empty_.native());
  // An empty cwd in the table means the scratch directory itself. Each cwd is chosen so that its
  // entry really leads to git.exe, and a lookup that followed the entry would succeed.
  ASSERT_TRUE(::SetCurrentDirectoryW((scratch_.path() / GetParam().cwd).c_str()));
  auto process = Process::spawn(git({"argv"}));
  ASSERT_FALSE(process.has_value()) << "started git.exe through the PATH entry";
  EXPECT_EQ(process.error().value(), ERROR_FILE_NOT_FOUND);
}

INSTANTIATE_TEST_SUITE_P(Windows, RelativePathEntry,
                         ::testing::ValuesIn(std::vector<RelativeEntryCase>{
                             {"Dot", L"dir with blank", L"."},
                             {"DotBackslash", L"dir with blank", L".\\"},
                             {"Relative", L"", L"dir with blank"},
                             {"Parent", L"empty", L"..\\dir with blank"},
                             {"DriveRelative", L"", L"%DRIVE%dir with blank"},
                             {"Rooted", L"empty", L"%ROOTLESS%\\dir with blank"},
                         }),
                         [](const auto& row) { return std::string(row.param.name); });

// cmd.exe would run a batch file, parsing its arguments by rules of its own.
// Windows drops trailing dots and blanks from a name, so "tool.cmd." is
// "tool.cmd" too. The files here are programs, so that one that got through
// would start.
struct BatchCase {
  std::string_view name;
  std::wstring program;
  // The default lets the rows for a PATH lookup leave it out.
  bool explicit_path = false;  // bin\<program> instead of a lookup on PATH
  friend void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }
};

class BatchFile : public ProgramLookup, public ::testing::WithParamInterface<BatchCase> {};

// Both files have the content of a working program, so the refusal can only come from the name.
// "tool.bat. . " has to lose its trailing dots and blanks before its extension can be recognised
// as .bat.
TEST_P(BatchFile, IsRefused) {
  std::filesystem::copy_file(child_program(), bin_ / L"tool.cmd");
  std::filesystem::copy_file(child_program(), bin_ / L"tool.bat");
  set_path(bin_.native());
  ProcessSpec spec = git({"argv"});
  spec.program = path_to_utf8(
      GetParam().explicit_path ? (bin_.native() + L"\\" + GetParam().program) : GetParam().program);
  auto process = Process::spawn(spec);
  ASSERT_FALSE(process.has_value());
  // This code, and not ERROR_FILE_NOT_FOUND, tells a refused batch file from a name that the
  // lookup missed.
  EXPECT_EQ(process.error().value(), ERROR_BAD_EXE_FORMAT);
}

INSTANTIATE_TEST_SUITE_P(Windows, BatchFile,
                         ::testing::ValuesIn(std::vector<BatchCase>{
                             {"Cmd", L"tool.cmd"},
                             {"Bat", L"tool.bat"},
                             {"UpperCase", L"TOOL.CMD"},
                             {"TrailingDot", L"tool.cmd."},
                             {"TrailingBlank", L"tool.cmd "},
                             {"TrailingDotsAndBlanks", L"tool.bat. . "},
                             {"ExplicitPath", L"tool.cmd", true},
                             {"ExplicitPathTrailingDot", L"tool.cmd.", true},
                         }),
                         [](const auto& row) { return std::string(row.param.name); });

// The counterpart to BatchFile: a trailing dot alone is no reason to refuse. The plain name runs
// first, so that a failure of the second run points at the dot.
TEST_F(ProgramLookup, TrailingDotOfAnExeIsDroppedAsWindowsDoes) {
  set_path(bin_.native());
  const ChildRun run = run_child(git({"argv", "ok"}));
  EXPECT_EQ(run.outputs.stdout_bytes, framed({"ok"}));
  ProcessSpec spec = git({"argv", "dotted"});
  spec.program = "git.exe.";
  EXPECT_EQ(run_child(spec).outputs.stdout_bytes, framed({"dotted"}));
}

TEST_F(ProgramLookup, MissingExplicitPathIsAStartFailure) {
  ProcessSpec spec;
  spec.program = path_to_utf8(bin_ / L"missing.exe");
  EXPECT_FALSE(Process::spawn(spec).has_value());
}

// ---- Kill, descendants and inheritance --------------------------------------

TEST(ProcessTree, KillTreeEndsChildAndGrandchild) {
  ScratchDir scratch;
  const auto marker = scratch.path() / L"grandchild";
  auto process = Process::spawn(child_spec({"grandchild", "600000", path_to_utf8(marker)}));
  ASSERT_TRUE(process.has_value());
  // The marker holds the grandchild's process id as text. Waiting for it ensures that there is a
  // grandchild to kill; an earlier kill might end the child before it had started one.
  const auto id = qel::testing::wait_for_marker(marker);
  ASSERT_TRUE(id.has_value());
  const auto grandchild = static_cast<DWORD>(std::stoul(*id));
  // Set up before the kill, so the grandchild is ended even when a later assertion leaves the
  // test.
  KillById cleanup(grandchild);

  process->kill_tree();
  // The grandchild holds the pipes too: the read ends only because the job
  // ended it, long before this grace.
  const auto outputs = process->read_outputs(kLongGrace);
  // Output written before the kill stays in the pipe and must still be delivered.
  EXPECT_EQ(outputs.stdout_bytes, "started\n");
  const auto status = process->wait();
  ASSERT_TRUE(status.has_value());
  // 1 is the exit code that kill_tree() gives the child it ends.
  EXPECT_EQ(status->code, 1);
  EXPECT_TRUE(qel::testing::process_ended(grandchild));
}

TEST(ProcessTree, KillFromAnotherThreadStopsTheRead) {
  ScratchDir scratch;
  const auto marker = scratch.path() / L"running";
  auto process = Process::spawn(child_spec({"sleep", "600000", path_to_utf8(marker)}));
  ASSERT_TRUE(process.has_value());
  // The kill comes while read_outputs() waits (or just before; either way the
  // read must end).
  std::thread killer([&] {
    // kill_tree() runs here while the main thread may be inside read_outputs() on the same object,
    // so the two must tolerate each other.
    if (qel::testing::wait_for_marker(marker)) process->kill_tree();
  });
  const auto outputs = process->read_outputs(kLongGrace);
  // Joined before the first ASSERT: a return with the thread still joinable would call
  // std::terminate. The thread also uses process by reference and must finish before it is
  // destroyed.
  killer.join();
  const auto status = process->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1);
}

TEST(ProcessTree, GraceEndsAReadThatADescendantHoldsOpen) {
  // Without a job of its own the grandchild survives the kill and keeps the
  // pipes open; read_outputs() gives up after the grace.
  ScratchDir scratch;
  const auto marker = scratch.path() / L"grandchild";
  ProcessSpec spec = child_spec({"grandchild", "600000", path_to_utf8(marker)});
  spec.own_group = false;
  auto process = Process::spawn(spec);
  ASSERT_TRUE(process.has_value());
  const auto id = qel::testing::wait_for_marker(marker);
  ASSERT_TRUE(id.has_value());
  KillById cleanup(static_cast<DWORD>(std::stoul(*id)));

  process->kill_tree();
  // The kill reaches the child but not the grandchild, so the pipes never close and only the 200
  // ms end the read. What arrived before then must be returned, not dropped.
  const auto outputs = process->read_outputs(200ms);
  EXPECT_EQ(outputs.stdout_bytes, "started\n");
  ASSERT_TRUE(process->wait().has_value());
}

TEST(ProcessTree, GraceEndsAReadWhenAPipeCopyLivesOutsideTheJob) {
  ScratchDir scratch;
  const auto marker = scratch.path() / L"handle";
  auto process = Process::spawn(
      child_spec({"hold-stdout", std::to_string(::GetCurrentProcessId()), path_to_utf8(marker)}));
  ASSERT_TRUE(process.has_value());
  const auto handle = qel::testing::wait_for_marker(marker);
  ASSERT_TRUE(handle.has_value());
  // The child was given this process's id and put a duplicate of its stdout into our handle table.
  // The marker carries the handle's value, which means something in this process only.
  const auto copy = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(*handle)));

  process->kill_tree();
  // Our copy stays open during the read. Closed earlier, it would let the pipe end normally and
  // the grace would go untested.
  const auto outputs = process->read_outputs(200ms);
  ::CloseHandle(copy);
  EXPECT_EQ(outputs.stdout_bytes, "held\n");
  ASSERT_TRUE(process->wait().has_value());
}

TEST(ProcessTree, DestructorEndsARunningChildAndItsJob) {
  ScratchDir scratch;
  const auto marker = scratch.path() / L"grandchild";
  // The ids live outside the block because they are checked after the Process in it is destroyed.
  DWORD child = 0;
  DWORD grandchild = 0;
  {
    auto process = Process::spawn(child_spec({"grandchild", "600000", path_to_utf8(marker)}));
    ASSERT_TRUE(process.has_value());
    // The block has no kill, wait or reap, so leaving it is the one thing that can end the two
    // processes.
    child = process->id();
    const auto id = qel::testing::wait_for_marker(marker);
    ASSERT_TRUE(id.has_value());
    grandchild = static_cast<DWORD>(std::stoul(*id));
  }
  KillById cleanup(grandchild);
  EXPECT_TRUE(qel::testing::process_ended(child));
  EXPECT_TRUE(qel::testing::process_ended(grandchild));
}

// ---- The job after the run ---------------------------------------------------

TEST(ProcessJob, DetachedHelperOutlivesASuccessfulRun) {
  // As git's file-system monitor daemon, started by a git that then succeeds.
  ScratchDir scratch;
  const auto marker = scratch.path() / L"helper";
  // run_child() reads until the pipes close. A helper that kept them open would hold it for the
  // whole grace.
  const ChildRun run = run_child(child_spec({"daemon", "600000", path_to_utf8(marker)}));
  EXPECT_EQ(run.status.code, 0);
  const auto id = qel::testing::wait_for_marker(marker);
  ASSERT_TRUE(id.has_value());
  const auto helper = static_cast<DWORD>(std::stoul(*id));
  KillById cleanup(helper);
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, helper);
  ASSERT_NE(process, nullptr) << "the helper ended with the run";
  // A time-out is the passing result: after a second the helper has not ended. Opening it is not
  // proof enough, since an ended process can still be opened while someone holds a handle to it.
  EXPECT_EQ(::WaitForSingleObject(process, 1000), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the helper ended with the run";
  ::CloseHandle(process);
}

TEST(ProcessJob, KillAfterTheChildEndedStillEndsItsHelpers) {
  // A time-out that fires as git ends still takes down what git left running.
  ScratchDir scratch;
  const auto marker = scratch.path() / L"helper";
  DWORD helper = 0;
  {
    auto process = Process::spawn(child_spec({"daemon", "600000", path_to_utf8(marker)}));
    ASSERT_TRUE(process.has_value());
    (void)process->read_outputs(kLongGrace);
    ASSERT_TRUE(process->wait().has_value());
    const auto id = qel::testing::wait_for_marker(marker);
    ASSERT_TRUE(id.has_value());
    helper = static_cast<DWORD>(std::stoul(*id));
    // The order is the point: the child has been waited for, yet its helper must still be within
    // reach of the kill. It comes before reap(), because a run that is reaped without a kill
    // leaves its helper alive.
    process->kill_tree();
    process->reap();
  }
  KillById cleanup(helper);
  EXPECT_TRUE(qel::testing::process_ended(helper));
}

TEST(ProcessJob, CrashWithoutAFilterEndsTheChild) {
  // No error dialog may hold a crashed git until the time limit. Wine shows
  // none anyway; on Windows the job's limit is what ends such a child.
  const ChildRun run = run_child(child_spec({"crash-unfiltered"}));
  // Only non-zero is required, unlike the AccessViolation case, where the filter fixes the exact
  // code.
  EXPECT_NE(run.status.code, 0);
}

TEST(ProcessInheritance, ChildGetsOnlyItsOwnHandles) {
  // An inheritable pipe of ours: were it inherited, its write end would stay
  // open in the child after we close ours.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &inheritable, 0));
  ScratchDir scratch;
  const auto marker = scratch.path() / L"running";
  auto process = Process::spawn(child_spec({"sleep", "600000", path_to_utf8(marker)}));
  ASSERT_TRUE(process.has_value());
  // The child has to be running when our write end closes; before that, the check would say
  // nothing about its handles.
  ASSERT_TRUE(qel::testing::wait_for_marker(marker).has_value());
  ::CloseHandle(write_end);
  DWORD available = 0;
  // Peeking fails with ERROR_BROKEN_PIPE once no write end is open anywhere. With an inherited
  // copy in the sleeping child it would succeed and report 0 bytes. Unlike a read, it cannot block
  // when the test fails.
  EXPECT_FALSE(::PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  ::CloseHandle(read_end);
}

// Spawns that overlap could leak one child's pipe ends into another, which would delay the end of
// a read. Six threads with 12 runs each make 72 spawns, and each run has its own word so that
// mixed output can be traced.
TEST(ProcessInheritance, ConcurrentSpawnsKeepTheirOwnOutput) {
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  // One slot per thread, so no lock is needed. The main thread compares them after the joins.
  std::array<std::string, kThreads> failures;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 12; ++i) {
        const std::string word = "thread " + std::to_string(t) + " run " + std::to_string(i);
        auto process = Process::spawn(child_spec({"argv", word}));
        if (!process) {
          if (failures[t].empty()) failures[t] = word + ": " + process.error().message();
          continue;
        }
        const auto outputs = process->read_outputs(kLongGrace);
        // wait() is evaluated first, so it runs even when the output is already wrong. A slot
        // keeps its thread's first failure, since later ones may be consequences.
        if ((!process->wait() || outputs.stdout_bytes != framed({word})) && failures[t].empty()) {
          failures[t] = word + ": " + outputs.stdout_bytes;
        }
        process->reap();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, (std::array<std::string, kThreads>{}));
}

// A Windows command line ends at its first NUL, so "a\0b" would reach the child as "a" and lose
// the arguments after it. The length of 3 keeps the NUL in the string.
TEST(ProcessSpawn, EmbeddedNulInAnArgumentIsRefused) {
  EXPECT_FALSE(Process::spawn(child_spec({"argv", std::string("a\0b", 3)})).has_value());
}

}  // namespace
}  // namespace qel::platform
