// A stand-in `git` that never ends on its own within a benchmark: it holds its
// output pipes open and sleeps. A safety alarm ends it after two minutes, so a
// runner that fails to kill it stalls the benchmark instead of hanging it.
#include <unistd.h>

int main() {
  ::alarm(120);
  for (;;) ::pause();
}
