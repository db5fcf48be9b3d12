// What the sanitizers must not report of the font library, which is built
// without them. Only what happens inside it is suppressed, so a fault of our
// own still shows.

// It keeps its configuration and pattern caches for the life of the process
// and frees them only on an explicit shutdown that nothing here calls;
// LeakSanitizer would report them at every exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

// The text layout library initialises it on a thread of its own while
// drawing goes on; the two hand its data over through atomic operations that
// ThreadSanitizer cannot see in an uninstrumented library.
extern "C" const char* __tsan_default_suppressions() { return "race:libfontconfig.so\n"; }
