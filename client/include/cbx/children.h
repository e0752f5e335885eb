// Child processes and threads: start, wait for and stop them; shell
// commands over a pipe.
//
// cbx_kill, cbx_popen and cbx_pclose stand for kill, popen and pclose (the C
// library's names are not replaced).
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "cbx/export.h"

CBX_BEGIN_DECLS

// spawn flags.
#define CBX_SPAWN_WAIT 0x01      // wait; fail when the child's status is not 0
#define CBX_SPAWN_NEWGROUP 0x04  // new process group
#define CBX_SPAWN_DETACH 0x08    // new session, not recorded in the children list
#define CBX_SPAWN_SHELL 0x40     // run through "/bin/sh -c" (each element quoted)
#define CBX_SPAWN_NOCONSOLE 0x80 // new session

// Keep list: keep[0] is the count, keep[1..count] (at most 128) the
// descriptors a child inherits besides 0, 1 and 2.
#define CBX_KEEP_MAX 128

// Starts argv[0] (found beside the running program, else on PATH) with
// argv; fds: standard input, output and error (-1: none for input, this
// process's for output and error) or NULL; env: extra "NAME=value"
// strings (after "CBX_MAST=<program>") or NULL. Process id, or -1.
CBX_EXPORT int32_t spawn(int32_t flags, char** argv, const int32_t* keep, const int32_t* fds, char** env);

typedef uint32_t (*cbx_thread_fn)(void* arg);
// Starts a thread running start(arg); its thread id, or -1.
CBX_EXPORT int32_t spawnthread(cbx_thread_fn start, void* arg, void* unused1, void* unused2);

// Reaps a child of the calling thread: id >= 0 that child, below 0 any.
// flags bit 0: do not block. The reaped id (status: the wait status, an
// exit code times 256 or a signal in the low byte), 0 when nothing ended,
// -1 with errno ECHILD when there is no such child.
CBX_EXPORT int32_t waitchild(int32_t id, int32_t* status, int32_t flags);

// Sets the kill event of process id (a negative id is made positive); with
// id 0 (or minus this process's id) acts on every recorded child process:
// signal 9 ends it, any other sets its kill event. Signal 18 does nothing.
CBX_EXPORT int32_t cbx_kill(int32_t id, int32_t sig);

// The command line of argv (quoted where needed; escape: backslashes before
// quotes and backslashes inside quotes) in buf of size bytes, or in a new
// buffer when buf is NULL. NULL when it does not fit or argv is empty.
CBX_EXPORT char* command_string(char** argv, int32_t escape, char* buf, uint32_t size);

// Runs command through "/bin/sh -c"; mode "r" reads its output, "w" writes
// its input.
CBX_EXPORT FILE* cbx_popen(const char* command, const char* mode);
// Closes the stream and waits for its command: its status, or -1.
CBX_EXPORT int32_t cbx_pclose(FILE* stream);

CBX_END_DECLS
