/* A C program of the SQL runtime's connections, built against dlsqlrt's
   public headers and library alone: two named connections (TCP and the
   named pipe) through server-connection entries, SET CONNECTION, DORMANT,
   the server information, GetConnect/SetConnect/ReleaseConnect, DISCONNECT
   ALL, the implicit connection of sqlstart, and an interrupt callback that
   calls sqlbreak during a slow request. Prints "ok" or what failed. */
#include <stdio.h>
#include <string.h>

#include <sqlrt/conn.h>
#include <sqlrt/core.h>

#include "program_check.h"

static int g_calls;

static void on_wait(int32_t state) {
  if (state == 2 && g_calls++ == 0) sqlbreak();
}


int main(void) {
  sqli_connect_open(NULL, 0, "stores@ol_peer", "over_tcp", NULL, 0);
  CHECK(*fnsqlcode() == 0, "connect over TCP");
  sqli_connect_open(NULL, 0, "stores@ol_pipe", "over_pipe", NULL, 0);
  CHECK(*fnsqlcode() == 0, "connect over the pipe");
  CHECK(strcmp(dlx_getcur_conn_name(), "over_pipe") == 0, "current after connect");
  sqli_connect_set(0, "over_tcp", 0);
  CHECK(*fnsqlcode() == 0 && strcmp(dlx_getcur_conn_name(), "over_tcp") == 0, "set connection");
  sqli_connect_set(3, NULL, 1);
  CHECK(*fnsqlcode() == 0 && dlx_getcur_conn_name() == NULL, "dormant");
  sqli_connect_set(0, "over_pipe", 0);
  sq_srvinfo_t info;
  CHECK(_iqsrvinfo(&info) == 0 && info.si_version == 930, "server information");
  char* name = GetConnect();
  CHECK(name != NULL, "GetConnect");
  char first[32];
  snprintf(first, sizeof first, "%s", name);
  char* prev = SetConnect("over_tcp");
  CHECK(prev && strcmp(prev, first) == 0, "SetConnect returns the previous name");
  prev = ReleaseConnect(first);
  CHECK(prev && strcmp(prev, "over_tcp") == 0 && *fnsqlcode() == 0, "ReleaseConnect");
  sqlexit();
  CHECK(*fnsqlcode() == 0 && service13() == NULL, "disconnect all");
  CHECK(sqlstart() == 0 && service13() != NULL, "sqlstart");
  CHECK(sqlbreakcallback(50, on_wait) == 0, "sqlbreakcallback");
  char owner[19];
  CHECK(dlx_getserowner(owner) == 0 && strcmp(owner, "daltrix") == 0, "slow owner request");
  CHECK(g_calls >= 1, "the callback was called");
  sqlexit();
  puts("ok");
  return 0;
}
