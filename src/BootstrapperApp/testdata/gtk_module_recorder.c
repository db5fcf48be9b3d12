/* A GTK module that records who loaded it: the effective user id, one line
   per load, appended to "gtk-module-loads" in the home folder. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

void gtk_module_init(int* argc, char*** argv) {
  (void)argc;
  (void)argv;
  const char* home = getenv("HOME");
  char path[4096];
  snprintf(path, sizeof path, "%s/gtk-module-loads", home ? home : "/tmp");
  FILE* record = fopen(path, "a");
  if (record) {
    fprintf(record, "%u\n", (unsigned)geteuid());
    fclose(record);
  }
}
