// What a run of `qel` came to, and the one table that turns it into the exit
// code and lists the codes at the end of --help.
#pragma once

#include <string>
#include <string_view>

namespace qel::cli {

/// What a command came to. `sync` and `pull` name it in their JSON "result".
enum class Result { Ok, Cancelled, Failed, Usage, Refused, Skipped, Busy };

/// "ok", "cancelled", "failed", "usage", "refused", "skipped", "busy".
[[nodiscard]] std::string_view to_string(Result result) noexcept;

/// The exit code that the table of exit codes gives `result`.
[[nodiscard]] int exit_code(Result result) noexcept;

/// "Exit codes:" and one entry per code, each wrapped to fit 80 columns: the
/// end of `qel --help`.
[[nodiscard]] std::string exit_codes_help();

}  // namespace qel::cli
