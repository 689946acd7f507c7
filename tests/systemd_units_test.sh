#!/bin/sh
# Installs the build into a scratch prefix and has systemd check the user
# units installed there as the user's manager would load them: every
# directive, and that the command each starts is the installed qel.
#   systemd_units_test.sh CMAKE BUILD_DIR SCRATCH_DIR
# Exit 77 (skipped) where systemd-analyze is missing.
set -eu
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "skipped: no systemd-analyze here (scripts/bootstrap package installs systemd)"
  exit 77
fi
cmake=$1 build=$2 scratch=$3
rm -rf "$scratch"
mkdir -p "$scratch/run" "$scratch/home"
"$cmake" --install "$build" --prefix "$scratch/prefix" >/dev/null
units=$scratch/prefix/lib/systemd/user
for unit in qel-watch.service qel-watch@.service qel-sync.service; do
  grep -q "^ExecStart=$scratch/prefix/bin/qel " "$units/$unit" || {
    echo "$unit does not start the installed qel:" >&2
    grep '^ExecStart=' "$units/$unit" >&2
    exit 1
  }
done
# The user's manager needs a runtime directory; a template is checked
# through an instance of it.
out=$(XDG_RUNTIME_DIR=$scratch/run HOME=$scratch/home systemd-analyze --user verify \
  "$units/qel-watch.service" "$units/qel-watch@Notes.service" "$units/qel-sync.service" \
  "$units/qel-sync.timer" 2>&1) || {
  printf 'systemd-analyze verify failed:\n%s\n' "$out" >&2
  exit 1
}
if [ -n "$out" ]; then
  printf 'systemd-analyze verify warned:\n%s\n' "$out" >&2
  exit 1
fi
rm -rf "$scratch"
echo "systemd-analyze verify: the installed units are sound"
