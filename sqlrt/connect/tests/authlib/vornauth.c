/* A stand-in authentication library for the tests: "sqlauth" receives the
 * first 136 bytes of a server's settings (server, host, user, password,
 * ask-password flag, service, protocol, options) and gives them back.
 * It refuses the server "authfail" and names the user "libuser" for the
 * server "authuser"; every other server passes unchanged. */
#include <string.h>

__attribute__((visibility("default"))) int sqlauth(char* settings) {
  const char* server = settings;      /* 19 bytes */
  char* user = settings + 38;         /* after server and host */
  if (strcmp(server, "authfail") == 0) return 0;
  if (strcmp(server, "authuser") == 0) {
    memset(user, 0, 19);
    strcpy(user, "libuser");
  }
  return 1;
}
