// The font library keeps its configuration and pattern caches for the life of
// the process and frees them only on an explicit shutdown that nothing here
// calls; LeakSanitizer would report them at every exit. Only allocations made
// inside the font library are suppressed, so a leak of our own still shows.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
