/* An independent caller of libbackapi, as the database backup tool is one:
 * written from the XBSA types of the public header only, it loads the
 * library by path and runs session sequences against the stand-in cbxd,
 * checking the answers, the environment read back and the trace.
 *
 *   xbsa_caller LIBRARY TRACE_DIR   (XBSA_APP_KEYFILE names the key file) */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "backapi/xbsa.h"

typedef int32_t (*init_fn)(BSA_Handle*, SecurityToken, ObjectOwner*, char**);
typedef int32_t (*getenv_fn)(BSA_Handle, ObjectOwner*, char***);
typedef int32_t (*setenv_fn)(BSA_Handle, char**);
typedef int32_t (*term_fn)(BSA_Handle);

typedef int32_t (*begin_fn)(BSA_Handle);
typedef uint32_t (*delay_fn)(uint32_t);
typedef delay_fn (*set_delay_fn)(delay_fn);

static init_fn Init;
static begin_fn Begin;
static getenv_fn GetEnv;
static setenv_fn SetEnv;
static term_fn Term;
static int failures;

static void expect(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "xbsa_caller: %s\n", what);
    ++failures;
  }
}

static void answer(int32_t got, int32_t want, const char* what) {
  if (got != want) {
    fprintf(stderr, "xbsa_caller: %s answered %d, expected %d\n", what, (int)got, (int)want);
    ++failures;
  }
}

/* Value of NAME in a vector handed back by the library, NULL when absent. */
static const char* value_of(char** env, const char* name) {
  size_t n = strlen(name);
  for (char** p = env; p && *p; ++p)
    if (strncmp(*p, name, n) == 0 && (*p)[n] == '=') return *p + n + 1;
  return NULL;
}

static void free_vector(char** v) {
  for (char** p = v; p && *p; ++p) free(*p);
  free(v);
}

static int32_t start(BSA_Handle* h, const char* bsa, char** env) {
  ObjectOwner o;
  memset(&o, 0, sizeof o);
  strcpy(o.appObjectOwner, "vtyvl");
  strcpy(o.bsaObjectOwner, bsa);
  *h = 0;
  return Init(h, NULL, &o, env);
}

/* The platform library's replaceable delay: waits are counted, not slept. */
static int delays_30s;
static uint32_t no_wait(uint32_t ms) {
  if (ms == 30000) ++delays_30s;
  return 0;
}

/* Switches of the stand-in cbxd, taken at its next call (run_in_netns.sh
 * starts it with --control DIR/cbxd.control). */
static void put_control(const char* dir, const char* text) {
  char path[1100];
  snprintf(path, sizeof path, "%s/cbxd.control", dir);
  FILE* f = fopen(path, "w");
  if (!f) {
    fprintf(stderr, "xbsa_caller: cannot write %s\n", path);
    ++failures;
    return;
  }
  fputs(text, f);
  fclose(f);
}

static int file_has(const char* path, const char* text) {
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  char line[4096];
  int found = 0;
  while (!found && fgets(line, sizeof line, f)) found = strstr(line, text) != NULL;
  fclose(f);
  return found;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: xbsa_caller LIBRARY TRACE_DIR\n");
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "xbsa_caller: %s\n", dlerror());
    return 2;
  }
  Init = (init_fn)dlsym(lib, "BSAInit");
  GetEnv = (getenv_fn)dlsym(lib, "BSAGetEnvironment");
  SetEnv = (setenv_fn)dlsym(lib, "BSASetEnvironment");
  Term = (term_fn)dlsym(lib, "BSATerminate");
  Begin = (begin_fn)dlsym(lib, "BSABeginTxn");
  /* The replaceable delay of the platform library below libbackapi. */
  set_delay_fn set_delay = (set_delay_fn)dlsym(lib, "hb_set_delay_func");
  if (!Init || !GetEnv || !SetEnv || !Term || !Begin || !set_delay) {
    fprintf(stderr, "xbsa_caller: missing exports\n");
    return 2;
  }
  set_delay(no_wait);
  char trace[1024], trace_opt[1100], next_opt[1100];
  snprintf(trace, sizeof trace, "%s/xbsa.messages", argv[2]);
  snprintf(trace_opt, sizeof trace_opt, "TYR_DEBUG_FILE=%s", trace);
  snprintf(next_opt, sizeof next_opt, "TYR_DEBUG_FILE=%s/next.messages", argv[2]);
  char server[] = "TYR_SERVER=127.0.0.1", level5[] = "TYR_DEBUG_LEVEL=5", busy[] = "TYR_NO_BUSY_ERRORS=true";
  char group[] = "TYR_GROUP=nightly", bad_bool[] = "TYR_CHECKSUM=maybe", unknown_first[] = "TYR_CLIENT=other";
  char level4[] = "TYR_DEBUG_LEVEL=4", comp[] = "TYR_COMPRESSION=TRUE", unknown[] = "TYR_NO_SUCH_OPTION=1";

  /* A whole session: init, environment, resets, terminate. */
  char* env[] = {server, level5, busy, group, comp, trace_opt, NULL};
  BSA_Handle h = 0;
  answer(start(&h, "DALTRIX", env), 0, "BSAInit of the database tool");
  expect(h != 0, "BSAInit gave no handle");
  if (h != 0) {
    ObjectOwner owner;
    char** got = NULL;
    memset(&owner, 0, sizeof owner);
    answer(GetEnv(h, &owner, &got), 0, "BSAGetEnvironment");
    const char* v;
    expect((v = value_of(got, "TYR_DEBUG_LEVEL")) && strcmp(v, "5") == 0, "TYR_DEBUG_LEVEL is not 5");
    expect((v = value_of(got, "TYR_SERVER")) && strcmp(v, "127.0.0.1") == 0, "TYR_SERVER is not the server");
    expect((v = value_of(got, "SM_ID")) && strcmp(v, "127.0.0.1") == 0, "SM_ID is missing");
    expect((v = value_of(got, "TYR_GROUP")) && strcmp(v, "nightly") == 0, "TYR_GROUP is not nightly");
    expect((v = value_of(got, "TYR_COMPRESSION")) && strcmp(v, "TRUE") == 0, "TYR_COMPRESSION not as given");
    expect((v = value_of(got, "TYR_SAVESET_NAME")) && strcmp(v, "Default") == 0, "save-set name not Default");
    expect((v = value_of(got, "TYR_PROCESS_ENVIRON")) && strcmp(v, "True") == 0, "process environ not True");
    expect(strcmp(owner.bsaObjectOwner, "DALTRIX") == 0, "owner not copied back");
    char** again = got;
    answer(GetEnv(h, &owner, &again), BSA_RC_NULL_ENVIRONMENT, "BSAGetEnvironment into a held vector");
    free_vector(got);

    char* fixed[] = {unknown_first, NULL};
    answer(SetEnv(h, fixed), BSA_RC_ABORT_SYSTEM_ERROR, "BSASetEnvironment of TYR_CLIENT");
    char* unknowns[] = {unknown, NULL};
    answer(SetEnv(h, unknowns), BSA_RC_ABORT_SYSTEM_ERROR, "BSASetEnvironment of an unknown keyword");
    char* resets[] = {level4, NULL};
    answer(SetEnv(h, resets), 0, "BSASetEnvironment of TYR_DEBUG_LEVEL");
    char* bad[] = {bad_bool, NULL};
    answer(SetEnv(h, bad), BSA_RC_INVALID_KEYWORD, "BSASetEnvironment of a bad boolean");
    got = NULL;
    answer(GetEnv(h, &owner, &got), 0, "BSAGetEnvironment after the resets");
    expect((v = value_of(got, "TYR_DEBUG_LEVEL")) && strcmp(v, "4") == 0, "TYR_DEBUG_LEVEL is not 4");
    expect((v = value_of(got, "TYR_PROCESS_ENVIRON")) && strcmp(v, "False") == 0, "process environ not False");
    free_vector(got);
    char* move[] = {next_opt, NULL};
    answer(SetEnv(h, move), 0, "BSASetEnvironment of a new trace file");
    answer(Term(h), 0, "BSATerminate");
    answer(Term(h), BSA_RC_BAD_HANDLE, "BSATerminate of an ended session");
    expect(file_has(trace, "closing message file: "), "old trace has no closing line");
  }

  /* The process environment (run_in_netns.sh sets TYR_DEBUG_LEVEL=3) is read
   * first and the vector overrides it (above: 5); TYR_PROCESS_ENVIRON=false in
   * the vector keeps it unread. */
  {
    char noenv[] = "TYR_PROCESS_ENVIRON=false";
    char* with_env[] = {server, busy, trace_opt, NULL};
    char* without_env[] = {noenv, server, busy, trace_opt, NULL};
    struct {
      char** vector;
      const char* level;
      const char* process_environ;
    } reads[] = {{with_env, "3", "True"}, {without_env, "2", "False"}};
    for (size_t i = 0; i < sizeof reads / sizeof reads[0]; ++i) {
      h = 0;
      answer(start(&h, "DALTRIX", reads[i].vector), 0, "BSAInit for the process environment");
      if (h == 0) continue;
      ObjectOwner owner;
      char** got = NULL;
      memset(&owner, 0, sizeof owner);
      answer(GetEnv(h, &owner, &got), 0, "BSAGetEnvironment for the process environment");
      const char* v = value_of(got, "TYR_DEBUG_LEVEL");
      expect(v && strcmp(v, reads[i].level) == 0, "TYR_DEBUG_LEVEL not as the process environment rule says");
      v = value_of(got, "TYR_PROCESS_ENVIRON");
      expect(v && strcmp(v, reads[i].process_environ) == 0, "TYR_PROCESS_ENVIRON not as given");
      free_vector(got);
      answer(Term(h), 0, "BSATerminate for the process environment");
    }
  }

  /* BSAInit cases: a vector, switches for the stand-in cbxd, the answer,
   * whether the 30-second busy wait was asked for, and a text of the case's
   * own trace file. A refused BSAInit leaves no handle; an accepted one is
   * ended again. */
  struct {
    const char* what;
    const char* owner;
    const char* entry; /* ahead of the common entries: the first match wins */
    const char* control; /* written to the cbxd switch file before the call */
    int32_t want;
    int busy_wait;
    const char* traced;
  } cases[] = {
      {"another owner", "daltrix", NULL, NULL, BSA_RC_AUTHENTICATION_FAILURE, 0,
       "There was an authentication failure for ObjectOwner vtyvl daltrix"},
      {"a bad boolean", "DALTRIX", "TYR_CHECKSUM=maybe", NULL, BSA_RC_INVALID_KEYWORD, 0,
       "an entry in the environment structure is invalid (TYR_CHECKSUM=maybe)"},
      {"a bad level", "DALTRIX", "TYR_BACKUP_LEVEL=weekly", NULL, BSA_RC_INVALID_KEYWORD, 0,
       "(TYR_BACKUP_LEVEL=weekly)"},
      {"a filter value that is no boolean", "DALTRIX", "TYR_COMPRESSION=yes", NULL, BSA_RC_INVALID_KEYWORD, 0,
       "(TYR_COMPRESSION=yes)"},
      {"a read size that wraps", "DALTRIX", "TYR_READ_SIZE=4294967240", NULL, BSA_RC_INVALID_KEYWORD, 0,
       "(TYR_READ_SIZE=4294967240)"},
      {"a small read size", "DALTRIX", "TYR_READ_SIZE=100", NULL, 0, 0,
       "using min size 8192 instead of TYR_READ_SIZE value of 100"},
      {"a server that does not resolve", "DALTRIX", "TYR_SERVER=no.such.host.invalid", NULL, BSA_RC_INVALID_KEYWORD,
       0, "(TYR_SERVER=no.such.host.invalid)"},
      {"the encryption key", "DALTRIX", "TYR_ENCRYPTION_KEY=x", NULL, BSA_RC_ABORT_SYSTEM_ERROR, 0,
       "TYR_ENCRYPTION_KEY is not implemented"},
      /* Its bad-parameter line has level 7: the level stays 2, nothing shows. */
      {"a debug level of two digits", "DALTRIX", "TYR_DEBUG_LEVEL=12", NULL, 0, 0, NULL},
      {"an unknown keyword", "DALTRIX", "TYR_NO_SUCH_OPTION=1", NULL, 0, 0, NULL},
      {"an entry without a value", "DALTRIX", "TYR_CHECKSUM", NULL, 0, 0, NULL},
      {"a busy server, retried", "DALTRIX", "TYR_NO_BUSY_ERRORS=false", "busy 5\n", 0, 1,
       "received a retryable network error"},
      {"a busy server, busy errors wanted", "DALTRIX", NULL, "busy 5\n", BSA_RC_ABORT_SYSTEM_ERROR, 0,
       "received a network error (Severity 3"},
      {"a refused credential", "DALTRIX", NULL, "refuse 1\n", BSA_RC_ABORT_SYSTEM_ERROR, 0,
       "received a network error (Severity 2 Number 161)"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    char case_trace[1100], case_opt[1200], entry[256];
    snprintf(case_trace, sizeof case_trace, "%s/case%zu.messages", argv[2], i);
    snprintf(case_opt, sizeof case_opt, "TYR_DEBUG_FILE=%s", case_trace);
    snprintf(entry, sizeof entry, "%s", cases[i].entry ? cases[i].entry : "TYR_DEBUG_LEVEL=9");
    char level9[] = "TYR_DEBUG_LEVEL=9";
    char* e[] = {entry, server, busy, level9, case_opt, NULL};
    if (cases[i].control) put_control(argv[2], cases[i].control);
    delays_30s = 0;
    h = 0;
    const int32_t got = start(&h, cases[i].owner, e);
    if (got != cases[i].want) {
      fprintf(stderr, "xbsa_caller: BSAInit with %s answered %d, expected %d\n", cases[i].what, (int)got,
              (int)cases[i].want);
      ++failures;
    }
    if (cases[i].want != 0) {
      expect(h == 0, "a refused BSAInit left a handle");
    } else {
      expect(h != 0, "an accepted BSAInit gave no handle");
      if (h != 0) answer(Term(h), 0, "BSATerminate after an accepted BSAInit");
    }
    if ((delays_30s > 0) != cases[i].busy_wait) {
      fprintf(stderr, "xbsa_caller: BSAInit with %s: %d busy waits of 30 s\n", cases[i].what, delays_30s);
      ++failures;
    }
    if (cases[i].traced && !file_has(case_trace, cases[i].traced)) {
      fprintf(stderr, "xbsa_caller: BSAInit with %s: the trace has no \"%s\"\n", cases[i].what, cases[i].traced);
      ++failures;
    }
    if (cases[i].control) put_control(argv[2], "busy 0\nrefuse 0\n");
  }
  /* Switches left in the file are taken by the next call: one more session
   * clears them and shows the server answers again. */
  char* plain[] = {server, busy, trace_opt, NULL};
  h = 0;
  answer(start(&h, "DALTRIX", plain), 0, "BSAInit after the switches");
  answer(Term(h), 0, "BSATerminate after the switches");

  /* BSATerminate in the states a session can be in without the save and
   * restore roads: inside a transaction, and on handles that are no session. */
  h = 0;
  answer(start(&h, "DALTRIX", plain), 0, "BSAInit before a transaction");
  answer(Begin(h), 0, "BSABeginTxn");
  answer(Term(h), 0, "BSATerminate inside a transaction");
  answer(Begin(h), BSA_RC_BAD_HANDLE, "BSABeginTxn after BSATerminate");
  answer(Term(0), BSA_RC_BAD_HANDLE, "BSATerminate of no handle");

  /* The application key is in no trace. */
  const char* keyhex = getenv("XBSA_TEST_KEYHEX");
  expect(keyhex && !file_has(trace, keyhex), "the application key is in the trace");
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    char case_trace[1100];
    snprintf(case_trace, sizeof case_trace, "%s/case%zu.messages", argv[2], i);
    expect(keyhex && !file_has(case_trace, keyhex), "the application key is in a case's trace");
  }

  if (failures) fprintf(stderr, "%d failures\n", failures);
  return failures ? 1 : 0;
}
