/* A backup driver as the database's backup tool drives libbackapi: written
 * from the public XBSA header only, it loads the library by path, backs up
 * a data object (a database space file) and a log object in one
 * transaction, finds them again with a query, restores each to a new file
 * and compares it with the original, then prints a short summary.
 *
 *   xbsa_driver LIBRARY DATAFILE LOGFILE OUTDIR [--twice]
 *
 * --twice backs the data object up a second time and checks that the query
 * for active copies then finds only the new one and the query for any
 * status both. The filters of the save set come from the environment
 * (TYR_CHECKSUM, TYR_COMPRESSION, TYR_ENCRYPTION: the last is the XOR
 * scrambling of the save stream, not encryption), as do TYR_SERVER and the
 * other options. Exit status 0 when every object came back identical. */
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "backapi/xbsa.h"

typedef int32_t (*init_fn)(BSA_Handle*, SecurityToken, ObjectOwner*, char**);
typedef int32_t (*handle_fn)(BSA_Handle);
typedef int32_t (*endtxn_fn)(BSA_Handle, Vote);
typedef int32_t (*create_fn)(BSA_Handle, ObjectDescriptor*, DataBlock*);
typedef int32_t (*data_fn)(BSA_Handle, DataBlock*);
typedef int32_t (*query_fn)(BSA_Handle, QueryDescriptor*, ObjectDescriptor*);
typedef int32_t (*next_fn)(BSA_Handle, ObjectDescriptor*);
typedef int32_t (*initdesc_fn)(ObjectDescriptor*);
typedef int32_t (*initquery_fn)(QueryDescriptor*);

static init_fn Init;
static handle_fn BeginTxn, EndData, Terminate;
static endtxn_fn EndTxn;
static create_fn CreateObject, GetObject;
static data_fn SendData, GetData;
static query_fn QueryObject;
static next_fn GetNextQueryObject;
static initdesc_fn InitDescriptor;
static initquery_fn InitQuery;

static int failures;

static void fail(const char* what, int32_t rc) {
  fprintf(stderr, "xbsa_driver: %s answered %d\n", what, (int)rc);
  ++failures;
}

static void* need(void* lib, const char* name) {
  void* p = dlsym(lib, name);
  if (!p) {
    fprintf(stderr, "xbsa_driver: %s is missing from the library\n", name);
    exit(2);
  }
  return p;
}

/* CPU seconds of the process (all its threads: the library's workers too). */
static double cpu(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (double)u.ru_utime.tv_sec + (double)u.ru_utime.tv_usec / 1e6 + (double)u.ru_stime.tv_sec +
         (double)u.ru_stime.tv_usec / 1e6;
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* A progress line on standard error for transfers of more than 4 MB. */
static void progress(const char* verb, const char* name, uint64_t done, uint64_t total) {
  if (total <= (4u << 20)) return;
  if (done != total && done % (2u << 20) != 0) return;
  const char* base = strrchr(name, '/');
  fprintf(stderr, "\r  %s %s: %llu of %llu MB", verb, base ? base + 1 : name, (unsigned long long)(done >> 20),
          (unsigned long long)(total >> 20));
  if (done == total) fputc('\n', stderr);
}

struct object {
  const char* space;
  const char* path;
  const char* resource; /* "D" data, "L" log */
  const char* file;
  unsigned char* bytes;
  size_t size;
  CopyId copy;
};

static unsigned char* read_file(const char* path, size_t* size) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  struct stat st;
  unsigned char* b = NULL;
  if (fstat(fileno(f), &st) == 0 && (b = malloc((size_t)st.st_size + 1)) != NULL) {
    *size = fread(b, 1, (size_t)st.st_size, f);
    if (*size != (size_t)st.st_size) {
      free(b);
      b = NULL;
    }
  }
  fclose(f);
  return b;
}

static void describe(ObjectDescriptor* d, const struct object* o) {
  InitDescriptor(d);
  strcpy(d->objectOwner.bsaObjectOwner, "DALTRIX");
  strcpy(d->objectOwner.appObjectOwner, "vtyvl");
  snprintf(d->objectName.objectSpaceName, sizeof d->objectName.objectSpaceName, "%s", o->space);
  snprintf(d->objectName.pathName, sizeof d->objectName.pathName, "%s", o->path);
  d->copyType = BSACopyType_BACKUP;
  d->objectType = BSAObjectType_DATABASE;
  d->objectStatus = BSAObjectStatus_ACTIVE;
  snprintf(d->resourceType, sizeof d->resourceType, "%s", o->resource);
  d->objectSize.low = (uint32_t)o->size;
  d->objectSize.high = (uint32_t)((uint64_t)o->size >> 32);
}

/* One transaction saving the given objects; 0 when it committed. */
static int backup(BSA_Handle h, struct object* objs, int n) {
  int32_t rc = BeginTxn(h);
  if (rc != 0) {
    fail("BSABeginTxn", rc);
    return -1;
  }
  for (int i = 0; i < n; ++i) {
    ObjectDescriptor d;
    describe(&d, &objs[i]);
    if ((rc = CreateObject(h, &d, NULL)) != 0) {
      fail("BSACreateObject", rc);
      EndTxn(h, BSAVote_ABORT);
      return -1;
    }
    objs[i].copy = d.copyId;
    for (size_t at = 0; at < objs[i].size;) {
      size_t k = objs[i].size - at;
      if (k > 65535) k = 65535;
      DataBlock b = {(uint16_t)k, (uint16_t)k, objs[i].bytes + at};
      if ((rc = SendData(h, &b)) != 0) {
        fail("BSASendData", rc);
        EndData(h);
        EndTxn(h, BSAVote_ABORT);
        return -1;
      }
      at += k;
      progress("saved", objs[i].file, at, objs[i].size);
    }
    if ((rc = EndData(h)) != 0) {
      fail("BSAEndData", rc);
      EndTxn(h, BSAVote_ABORT);
      return -1;
    }
  }
  if ((rc = EndTxn(h, BSAVote_COMMIT)) != 0) {
    fail("BSAEndTxn (commit)", rc);
    return -1;
  }
  return 0;
}

/* Objects found for the name with the given status. */
static int count(BSA_Handle h, const struct object* o, ObjectStatus status) {
  QueryDescriptor q;
  ObjectDescriptor d;
  InitQuery(&q);
  snprintf(q.objectName.objectSpaceName, sizeof q.objectName.objectSpaceName, "%s", o->space);
  snprintf(q.objectName.pathName, sizeof q.objectName.pathName, "%s", o->path);
  q.objectStatus = status;
  int32_t rc = QueryObject(h, &q, &d);
  if (rc == BSA_RC_NO_MATCH) return 0;
  int found = 0;
  while (rc == BSA_RC_MORE_DATA || rc == BSA_RC_NO_MORE_DATA) {
    if (d.objectName.objectSpaceName[0] == '\0') break; /* past the last one */
    ++found;
    if (rc == BSA_RC_NO_MORE_DATA) break;
    rc = GetNextQueryObject(h, &d);
  }
  if (rc != BSA_RC_MORE_DATA && rc != BSA_RC_NO_MORE_DATA) {
    fail("BSAQueryObject", rc);
    return -1;
  }
  return found;
}

/* Finds the active copy, restores it to OUTDIR/<file>.restored and
 * compares; the bytes restored, or -1. */
static long long restore(BSA_Handle h, const struct object* o, const char* outdir) {
  QueryDescriptor q;
  ObjectDescriptor d;
  InitQuery(&q);
  snprintf(q.objectName.objectSpaceName, sizeof q.objectName.objectSpaceName, "%s", o->space);
  snprintf(q.objectName.pathName, sizeof q.objectName.pathName, "%s", o->path);
  q.objectStatus = BSAObjectStatus_ACTIVE;
  int32_t rc = QueryObject(h, &q, &d);
  if (rc != BSA_RC_NO_MORE_DATA && rc != BSA_RC_MORE_DATA) {
    fail("BSAQueryObject (active copy)", rc);
    return -1;
  }
  if (d.copyId.high != o->copy.high || d.copyId.low != o->copy.low) {
    fprintf(stderr, "xbsa_driver: the active copy of %s is %u.%u, saved as %u.%u\n", o->file, d.copyId.high,
            d.copyId.low, o->copy.high, o->copy.low);
    ++failures;
  }
  char path[4096];
  const char* base = strrchr(o->file, '/');
  snprintf(path, sizeof path, "%s/%s.restored", outdir, base ? base + 1 : o->file);
  FILE* out = fopen(path, "wb");
  if (!out) {
    fprintf(stderr, "xbsa_driver: cannot create %s: %s\n", path, strerror(errno));
    ++failures;
    return -1;
  }
  if ((rc = BeginTxn(h)) != 0) {
    fail("BSABeginTxn (restore)", rc);
    fclose(out);
    return -1;
  }
  static unsigned char buf[65535];
  DataBlock b = {sizeof buf, 0, buf};
  long long total = 0;
  int same = 1;
  rc = GetObject(h, &d, &b);
  for (;;) {
    if (rc != BSA_RC_MORE_DATA && rc != BSA_RC_NO_MORE_DATA) {
      fail("BSAGetObject/BSAGetData", rc);
      same = 0;
      break;
    }
    if (b.numBytes) {
      if (fwrite(buf, 1, b.numBytes, out) != b.numBytes) same = 0;
      if ((size_t)total + b.numBytes > o->size || memcmp(o->bytes + total, buf, b.numBytes) != 0) same = 0;
      total += b.numBytes;
      progress("restored", o->file, (uint64_t)total, o->size);
    }
    if (rc == BSA_RC_NO_MORE_DATA) break;
    b.numBytes = 0;
    rc = GetData(h, &b);
  }
  if (fclose(out) != 0) same = 0;
  if ((rc = EndData(h)) != 0) fail("BSAEndData (restore)", rc);
  if ((rc = EndTxn(h, BSAVote_COMMIT)) != 0) fail("BSAEndTxn (restore)", rc);
  if (!same || (size_t)total != o->size) {
    fprintf(stderr, "xbsa_driver: %s came back different (%lld of %zu bytes)\n", o->file, total, o->size);
    ++failures;
    return -1;
  }
  return total;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: xbsa_driver LIBRARY DATAFILE LOGFILE OUTDIR [--twice]\n");
    return 2;
  }
  const int twice = argc > 5 && strcmp(argv[5], "--twice") == 0;
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "xbsa_driver: %s\n", dlerror());
    return 2;
  }
  *(void**)&Init = need(lib, "BSAInit");
  *(void**)&BeginTxn = need(lib, "BSABeginTxn");
  *(void**)&EndTxn = need(lib, "BSAEndTxn");
  *(void**)&CreateObject = need(lib, "BSACreateObject");
  *(void**)&SendData = need(lib, "BSASendData");
  *(void**)&EndData = need(lib, "BSAEndData");
  *(void**)&QueryObject = need(lib, "BSAQueryObject");
  *(void**)&GetNextQueryObject = need(lib, "BSAGetNextQueryObject");
  *(void**)&GetObject = need(lib, "BSAGetObject");
  *(void**)&GetData = need(lib, "BSAGetData");
  *(void**)&Terminate = need(lib, "BSATerminate");
  *(void**)&InitDescriptor = need(lib, "_cbbsa_init_objectdescriptor");
  *(void**)&InitQuery = need(lib, "_cbbsa_init_querydescriptor");

  struct object objs[2] = {
      {"rootdbs", "0", "D", argv[2], NULL, 0, {0, 0}},
      {"logs", "1", "L", argv[3], NULL, 0, {0, 0}},
  };
  for (int i = 0; i < 2; ++i) {
    objs[i].bytes = read_file(objs[i].file, &objs[i].size);
    if (!objs[i].bytes) {
      fprintf(stderr, "xbsa_driver: cannot read %s\n", objs[i].file);
      return 2;
    }
  }

  BSA_Handle h = 0;
  ObjectOwner owner;
  memset(&owner, 0, sizeof owner);
  strcpy(owner.bsaObjectOwner, "DALTRIX");
  strcpy(owner.appObjectOwner, "vtyvl");
  char* env[] = {NULL};
  int32_t rc = Init(&h, NULL, &owner, env);
  if (rc != 0) {
    fail("BSAInit", rc);
    printf("objects 0, bytes 0, result FAILED\n");
    return 1;
  }
  const uint64_t bytes = objs[0].size + objs[1].size;
  double t0 = now(), c0 = cpu();
  int ok = backup(h, objs, 2) == 0;
  const double save_s = now() - t0, save_cpu = cpu() - c0;
  if (ok && twice) {
    /* A second copy of the data object: the first becomes inactive. */
    CopyId first = objs[0].copy;
    ok = backup(h, objs, 1) == 0;
    if (ok) {
      const int active = count(h, &objs[0], BSAObjectStatus_ACTIVE);
      const int any = count(h, &objs[0], BSAObjectStatus_ANY);
      printf("second backup: %d active, %d in all (copy %u.%u replaced %u.%u)\n", active, any, objs[0].copy.high,
             objs[0].copy.low, first.high, first.low);
      if (active != 1 || any != 2) {
        fprintf(stderr, "xbsa_driver: expected 1 active copy and 2 in all\n");
        ++failures;
      }
    }
  }
  double restore_s = 0, restore_cpu = 0;
  long long restored = 0;
  if (ok) {
    t0 = now();
    c0 = cpu();
    for (int i = 0; i < 2; ++i) {
      long long n = restore(h, &objs[i], argv[4]);
      if (n >= 0) restored += n;
    }
    restore_s = now() - t0;
    restore_cpu = cpu() - c0;
  }
  rc = Terminate(h);
  if (rc != 0) fail("BSATerminate", rc);
  const int good = failures == 0 && (unsigned long long)restored == bytes;
  const double mb = (double)bytes / (1024.0 * 1024.0);
  if (ok)
    printf("objects 2, bytes %llu, backup %.1f MB/s, restore %.1f MB/s, result %s\n", (unsigned long long)bytes,
           save_s > 0 ? mb / save_s : 0.0, restore_s > 0 ? (double)restored / 1048576.0 / restore_s : 0.0,
           good ? "OK" : "FAILED");
  else
    printf("objects 0 of 2 saved, result FAILED\n");
  if (ok && restored > 0)
    printf("cpu per GiB (this process): backup %.2f s, restore %.2f s\n", save_cpu * 1073741824.0 / (double)bytes,
           restore_cpu * 1073741824.0 / (double)restored);
  for (int i = 0; i < 2; ++i) free(objs[i].bytes);
  /* The library stays loaded: the per-thread areas of the storage
   * libraries are released at thread exit by code inside them. */
  return good ? 0 : 1;
}
