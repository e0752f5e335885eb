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

static init_fn Init;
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
  if (!Init || !GetEnv || !SetEnv || !Term) {
    fprintf(stderr, "xbsa_caller: missing exports\n");
    return 2;
  }
  char trace[1024], trace_opt[1100], next_opt[1100];
  snprintf(trace, sizeof trace, "%s/xbsa.messages", argv[2]);
  snprintf(trace_opt, sizeof trace_opt, "TYR_DEBUG_FILE=%s", trace);
  snprintf(next_opt, sizeof next_opt, "TYR_DEBUG_FILE=%s/next.messages", argv[2]);
  char server[] = "TYR_SERVER=127.0.0.1", level5[] = "TYR_DEBUG_LEVEL=5", busy[] = "TYR_NO_BUSY_ERRORS=true";
  char group[] = "TYR_GROUP=nightly", bad_bool[] = "TYR_CHECKSUM=maybe", unknown_first[] = "TYR_CLIENT=other";
  char level4[] = "TYR_DEBUG_LEVEL=4", enc_key[] = "TYR_ENCRYPTION_KEY=x", comp[] = "TYR_COMPRESSION=TRUE";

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

  /* Refusals: each leaves no handle. */
  struct {
    const char* what;
    const char* owner;
    char* entry;
    int32_t want;
  } cases[] = {
      {"BSAInit of another owner", "daltrix", NULL, BSA_RC_AUTHENTICATION_FAILURE},
      {"BSAInit with a bad boolean", "DALTRIX", bad_bool, BSA_RC_INVALID_KEYWORD},
      {"BSAInit with the encryption key", "DALTRIX", enc_key, BSA_RC_ABORT_SYSTEM_ERROR},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    char* e[] = {cases[i].entry ? cases[i].entry : server, server, busy, trace_opt, NULL};
    answer(start(&h, cases[i].owner, e), cases[i].want, cases[i].what);
    expect(h == 0, "a refused BSAInit left a handle");
  }
  /* The refusals wrote their lines; the application key is in none. */
  const char* keyhex = getenv("XBSA_TEST_KEYHEX");
  expect(file_has(trace, "There was an authentication failure for ObjectOwner vtyvl daltrix"),
         "no authentication-failure line");
  expect(keyhex && !file_has(trace, keyhex), "the application key is in the trace");

  if (failures) fprintf(stderr, "%d failures\n", failures);
  return failures ? 1 : 0;
}
