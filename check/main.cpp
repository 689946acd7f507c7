// The check executable sync_no_upstream: GoogleTest's command line, one check.
#include "harness/harness.h"
#include "sync_no_upstream.h"

int main(int argc, char** argv) {
  return qel::check::run_checks(argc, argv, qel::check::sync_no_upstream_registrations());
}
