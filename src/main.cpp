// Process entry: creates the shared components, runs the service registry
// and waits for a stop request.
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "components/auth/auth.h"
#include "components/config/config.h"
#include "components/deviceinfo/deviceinfo.h"
#include "components/logger/logger.h"
#include "components/sysutils/sysutils.h"
#include "components/zbus/zbus.h"
#include "core/core.h"
#include "platform/platform.h"

#ifdef HOVAR_SANITIZE_ADDRESS
#include <sanitizer/lsan_interface.h>
#endif

namespace hovar {
namespace {

// Written by the signal handler, read by the main thread's poll.
int gStopSignalFd = -1;

// Why the daemon ends after StopHovar, in StopHovar's own words.
constexpr std::string_view kRequestedReboot = "requested reboot";

// Ends the process without destructors: the web server is never stopped, and its threads
// still use the registry, the shared components and the root context that run()'s end would
// destroy under them (a wait on its connections' grace, a deadlock or a crash).
[[noreturn]] void exitNow(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
#ifdef HOVAR_SANITIZE_ADDRESS
  // _Exit skips the leak check a sanitizer build would run at exit; a leak
  // then ends the process with the sanitizer's exit code.
  __lsan_do_leak_check();
#endif
  std::_Exit(code);
}

// How often the idle main thread hands the heaps' free pages back to the kernel.
constexpr int kTrimEveryMs = 30'000;

void OnStopSignal(int) {
  int saved = errno;
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(gStopSignalFd, &one, sizeof one);
  errno = saved;
}

// Builds the shared record in its fixed order; exits with code 1 when the
// configuration or the user store cannot be created.
Components createComponents(const Context& ctx, CancelFunc cancel) {
  auto bus = zbus::New();
  auto ring = logger::NewBuffer();
  auto log = logger::New(ring);
  auto cfg = config::New(log, {{"users", auth::CheckUsers}});
  if (!cfg) std::_Exit(1);  // the store has logged why
  auto utils = sysutils::New(log, cancel);
  auto dev = deviceinfo::NewDeviceInfo(log, utils);
  auto users = auth::NewConfigAuth(*cfg, utils);
  if (!users) {
    log->Errorf("failed to create the user store: %s", users.error());
    std::_Exit(1);
  }
  // One guard for every road a password comes in by, so a guesser cannot switch roads.
  auto logins = auth::NewLoginGuard(log);
  auto digest =
      auth::NewDigestAuth(std::string(auth::kRealm), std::string(auth::kQop), *users, logins);

  Components c;
  c.Ctx = ctx;
  c.Log = log;
  c.Cfg = *cfg;
  c.DigestAuth = digest;
  c.ConfigAuth = *users;
  c.Logins = logins;
  c.Utils = utils;
  c.DevInfo = dev;
  c.ZBus = bus;
  c.Buf = ring;
  return c;
}

// From here on SIGINT and SIGTERM no longer end the process by themselves.
void hookStopSignals() {
  gStopSignalFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

int run() {
  // A peer that closes its socket must never end the daemon.
  ::signal(SIGPIPE, SIG_IGN);

  if (Error err = platform::Init()) {
    std::fprintf(stderr, "hovar: %s\n", err.Text().c_str());
    return 1;
  }
  logger::InitProcessZone();

  auto [root, cancel] = Context::WithCancel(Context::Background());
  Components c = createComponents(root, cancel);

  core::Core registry(&c, core::RegistryTable());
  (void)registry.StartServices();

  hookStopSignals();
  pollfd fds[2] = {{gStopSignalFd, POLLIN, 0}, {root.Fd(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, kTrimEveryMs);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      // glibc gives back only the top of a heap by itself: the pages freed inside it, after the
      // streams' start or a client's departure, stay resident until asked for.
      ::malloc_trim(0);
      continue;
    }
    break;
  }
  const bool signalled = (fds[0].revents & POLLIN) != 0;
  if (signalled) {
    c.Log->Info("hovar emergency shutdown");
  } else {
    c.Log->Info("hovar exiting");
  }

  (void)registry.StopServices();
  // Recorded once the services have stopped: what starts the daemon again must
  // not start it beside one still writing its files.
  if (!signalled) {
    if (Error err = platform::RecordRestart(kRequestedReboot)) c.Log->Error(err.Text());
  }
  cancel();
  exitNow(0);
}

}  // namespace
}  // namespace hovar

int main() {
  // glibc gives each thread that allocates its own arena; the daemon's forty mostly idle threads
  // then keep half a megabyte of free arena pages resident. Two arenas cost the streams nothing.
  mallopt(M_ARENA_MAX, 2);
  hovar::exitNow(hovar::run());
}
