/* The stand-in resource manager's resource database (QEV 101-105). */
#ifndef CBXRMD_QEV_H
#define CBXRMD_QEV_H

#include <rpc/rpc.h>

#include "qevgen.h"

extern int qev_volop_polls;
extern const char *qev_volop_message;
extern const char *qev_volop_volmessage;
extern int qev_refuse_updates;
extern int qev_mm_polls;
extern const char *qev_mm_message;
extern const char *qev_store_dump;
extern int qev_deny_changes;

/* Resources of a resource text file: their count, or -1. */
int qev_load(const char *path);
/* Writes the store to qev_store_dump (also done after every change). */
void qev_dump(void);
void qev_dispatch(struct svc_req *rq, SVCXPRT *xp);

#endif
