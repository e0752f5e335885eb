/* What the stand-in storage daemons share: the events log every test reads,
   the flavour-30013 credential handler (accepts and logs the credential's
   kind word and length) and a loopback TCP service with that handler. */
#ifndef STANDIN_COMMON_H
#define STANDIN_COMMON_H

#include <rpc/rpc.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

extern FILE *standin_events;

/* Opens <dir>/events.log for appending: 0, or -1. */
int standin_open_events(const char *dir);
/* One line into the events log, flushed at once. */
void standin_note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* A TCP service on 127.0.0.1:<port> (0: any free port) that takes
   flavour-30013 credentials: 0 with *out set; 2 when the socket or the
   service cannot be made, 3 when the credential handler cannot be
   registered (the daemons' exit codes). */
int standin_tcp_service(int port, SVCXPRT **out);

/* Prints "port=<port>" (what the tests wait for) and flushes. */
void standin_announce(const SVCXPRT *t);

#ifdef __cplusplus
}
#endif
#endif
