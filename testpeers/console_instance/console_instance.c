/* The management console's instance library, as set-up calls it: the two
 * entries with narrow texts in the C calling convention. Each call appends
 * one line to the file named by CONSOLE_PEER_LOG: the entry, the server
 * name, and for CreateInstance the length of the password (never the
 * password itself). The results are not used by the caller. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void note(const char* entry, const char* server, const char* password) {
  const char* path = getenv("CONSOLE_PEER_LOG");
  FILE* f;
  if (!path || !(f = fopen(path, "a"))) return;
  if (password)
    fprintf(f, "%s %s %zu\n", entry, server ? server : "(null)", strlen(password));
  else
    fprintf(f, "%s %s\n", entry, server ? server : "(null)");
  fclose(f);
}

int CreateInstance(const char* server, const char* password) {
  note("CreateInstance", server, password ? password : "");
  return 1;
}

int RemoveInstance(const char* server) {
  note("RemoveInstance", server, NULL);
  return 1;
}
