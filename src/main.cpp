// Process entry. For now: find the board, then wait for a stop signal.
#include <signal.h>

#include <cstdio>

#include "platform/platform.h"

int main() {
  if (hovar::Error err = hovar::platform::Init()) {
    fprintf(stderr, "hovar: %s\n", err.Text().c_str());
    return 1;
  }

  // Blocked before waiting, so a signal that arrives early is not lost.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  printf("hovar: running on board root %s; no services yet, waiting for SIGINT or SIGTERM\n",
         hovar::platform::Root().c_str());
  fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  printf("hovar: stopped by signal %d\n", sig);
  return 0;
}
