// Row 3: run_git on 256 MiB of standard output and 64 MiB of standard error
// written at once, against cat moving the same bytes into /dev/null, and the
// peak memory of a process that does nothing but that one call.
#include <qel/git.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "child.h"
#include "measure.h"
#include "sections.h"

namespace qel::bench {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kOutputBytes = (256 + 64) * kMiB;
// Every 64th byte of the stand-in's output is a line end, the last one too; the trim drops it.
constexpr std::size_t kTrimmedStdout = 256 * 1024 * 1024 - 1;

// The reference: the same stand-in writing into two pipes, each read by a
// `cat` that writes into /dev/null.
double time_cat_pipeline(const std::filesystem::path& spew_git) {
  auto start = std::chrono::steady_clock::now();
  auto null = open_null();
  auto out_pipe = make_pipe();
  auto err_pipe = make_pipe();
  if (!null || !out_pipe || !err_pipe) throw std::runtime_error("pipe for the cat pipeline failed");
  auto spew = start_child({spew_git.string()},
                          {null->get(), out_pipe->write_end.get(), err_pipe->write_end.get()});
  auto cat_out = start_child({"cat"}, {out_pipe->read_end.get(), null->get(), -1});
  auto cat_err = start_child({"cat"}, {err_pipe->read_end.get(), null->get(), -1});
  if (!spew || !cat_out || !cat_err) throw std::runtime_error("the cat pipeline cannot be started");
  // Only the children may hold the pipes, or a cat never sees the end of its input.
  out_pipe->write_end.reset();
  out_pipe->read_end.reset();
  err_pipe->write_end.reset();
  err_pipe->read_end.reset();
  bool ok = true;
  for (pid_t pid : {*spew, *cat_out, *cat_err}) {
    auto ended = wait_child(pid);
    ok = ok && ended && ended->success();
  }
  if (!ok) throw std::runtime_error("the cat pipeline failed");
  return elapsed_ns(start, std::chrono::steady_clock::now());
}

}  // namespace

int run_throughput_child() {
  const std::vector<std::string> args{"log"};
  std::optional<std::expected<std::string, GitError>> result;
  double ns = time_ns([&] { result = run_git(args, std::nullopt, std::chrono::seconds(120)); });
  if (!result->has_value()) {
    std::fprintf(stderr, "run_git failed: %s\n", debug_form(result->error()).c_str());
    return 1;
  }
  std::printf("%.0f %zu\n", ns, (*result)->size());
  return 0;
}

std::vector<Row> measure_output_throughput(const Config& config) {
  const auto env =
      environment_with({"PATH=" + config.spew_git_dir.string() + ":" + std::getenv("PATH")});
  const std::vector<std::string> child{config.self.string(), "--throughput-child"};
  Samples peak_bytes;
  bool all_ok = true;

  Run engine = [&] {
    auto captured = run_captured(child, env);
    if (!captured || !captured->ended.success()) {
      all_ok = false;
      return 0.0;
    }
    double ns = 0;
    std::size_t size = 0;
    std::istringstream(captured->out) >> ns >> size;
    all_ok = all_ok && size == kTrimmedStdout;
    // ru_maxrss is in KiB on Linux.
    peak_bytes.values.push_back(static_cast<double>(captured->ended.usage.ru_maxrss) * 1024.0);
    return ns;
  };
  Run reference = [&] { return time_cat_pipeline(config.spew_git_dir / "git"); };

  auto samples = interleave(config.rounds(7, 2), 1, {engine, reference});
  if (!all_ok) return {failed_row("3", "256 MiB + 64 MiB output", "a run_git child failed")};

  double engine_ns = samples[0].median(), cat_ns = samples[1].median();
  double peak = peak_bytes.max();
  std::string runs = " (median of " + std::to_string(samples[0].size()) + ")";
  return {
      Row{"3a", "256 MiB stdout + 64 MiB stderr: run_git vs cat into /dev/null" + runs,
          format_ns(engine_ns), format_ns(cat_ns), format_ratio(engine_ns / cat_ns), "report",
          std::nullopt},
      Row{"3b", "peak RSS of a process doing that run_git vs output held", format_mib(peak),
          format_mib(kOutputBytes), format_ratio(peak / kOutputBytes), "<= 1.5x",
          peak / kOutputBytes <= 1.5},
  };
}

}  // namespace qel::bench
