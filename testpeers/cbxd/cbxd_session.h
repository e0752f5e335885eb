/* Session procedures of the stand-in cbxd (cbxd_session.c). */
#ifndef CBXD_SESSION_H
#define CBXD_SESSION_H

#include <rpc/rpc.h>

#include "qevgen.h"

/* 0: not a session option; else the number of arguments it took (1 or 2). */
int session_option(const char *opt, const char *val);
/* Opens the events log, accepts flavour 30013, registers when asked. */
void session_init(SVCXPRT *x);
/* 1 when the procedure was served. */
int session_dispatch(struct svc_req *rq, SVCXPRT *xp);
/* Adds the attributes of the 122 answer. */
void session_parms_attrs(g_attr **list);
/* Host of the index daemon named for "cbxindexd"; 122 refused when set. */
extern const char *session_fx_host;
extern int session_no_direct;
/* 122 for a save at "cbxmmd" refused (--indirect-saves). */
extern int session_indirect_saves;

#endif
