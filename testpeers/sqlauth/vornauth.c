/* Stand-in authentication library: its entry "sqlauth" receives the copy
   of a server entry's settings record, marks it and answers by its first
   byte ('r' refuse: 0, 'a' accept: 1, anything else: 7). It also writes
   into the record's last byte, which the caller must put back to NUL. */
#include <string.h>

__attribute__((visibility("default"))) int sqlauth(char* rec) {
  int rc = rec[0] == 'r' ? 0 : rec[0] == 'a' ? 1 : 7;
  memcpy(rec + 100, "seen", 4);
  rec[135] = 'Z';
  return rc;
}
