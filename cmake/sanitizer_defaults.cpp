// Sanitizer settings built into every program of a sanitizer build, so that
// they hold where no environment reaches: tests start the daemon, and the
// launcher its child, with a cleared environment. Options given in the
// environment still come on top.
extern "C" {

// Stop at the first undefined behaviour, so that it fails the run like an
// AddressSanitizer report does, with the stack that led there.
const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

// libx265 loses about 28 KiB each time the simulated chip opens an encoder
// (its frame filter buffers and copied parameter texts); nothing of our own
// is suppressed.
const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

#if defined(HOVAR_SANITIZE_THREAD)
// A data race fails the run at once, like the other sanitizers' reports, with both stacks.
const char* __tsan_default_options() { return "halt_on_error=1:second_deadlock_stack=1"; }

// Two races inside libstdc++ itself: it fills the narrow-character cache of ctype<char> without
// a lock, every racing thread writing the same byte (std::regex compiled on two threads); and
// std::atomic<std::shared_ptr> releases its internal lock after a load with a relaxed store,
// which ThreadSanitizer cannot pair with the next store's acquire.
const char* __tsan_default_suppressions() {
  return "race:std::ctype<char>::narrow\n"
         "race:std::_Sp_atomic\n";
}
#endif

}  // extern "C"
