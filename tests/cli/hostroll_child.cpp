// A stand-in server for the registry and kill tests, installed as bin/qel in a temporary folder so
// that its command line reads like the real one. It pauses until a signal ends it; with
// HOSTROLL_CHILD_IGNORE_TERM=1 it ignores SIGTERM, so only SIGKILL ends it.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main() {
  const char* ignore = std::getenv("HOSTROLL_CHILD_IGNORE_TERM");
  if (ignore && std::strcmp(ignore, "1") == 0) ::signal(SIGTERM, SIG_IGN);
  // Tells the test that the signal set-up is done.
  [[maybe_unused]] auto n = ::write(1, "ready\n", 6);
  for (;;) ::pause();
}
