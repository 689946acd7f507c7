// The exit codes of the `qel` command, as `--help` and the README list them.
#pragma once

namespace qel::cli {

/// Done, nothing to do included; also a run ended by SIGINT or SIGTERM.
inline constexpr int kExitOk = 0;
/// A git command failed (the failure is recorded in the sync record), or the
/// run could not go on (the change notification or the data directory failed).
inline constexpr int kExitFailed = 1;
/// The command line was wrong.
inline constexpr int kExitUsage = 2;
/// Refused before anything ran: an invalid branch or path, not a repository,
/// not on the branch, an unborn branch, a data directory that cannot be made.
inline constexpr int kExitRefused = 3;
/// Not now: the retry backoff is in force or another sync holds the tree
/// (sysexits' EX_TEMPFAIL, as mail transfer agents use it for "try later").
inline constexpr int kExitTempFail = 75;

}  // namespace qel::cli
