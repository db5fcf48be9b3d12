// The window system's libraries keep type tables, caches, the display
// connection and theme data for the life of the process; LeakSanitizer would
// report them at every exit. Only allocations made inside them are
// suppressed, so a leak of our own still shows.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libfontconfig.so\n"
         "leak:libpango-1.0.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libcairo.so\n"
         "leak:libX11.so\n"
         "leak:libgdk_pixbuf-2.0.so\n";
}
