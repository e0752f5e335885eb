/* A C program of the large-object calls, built against dlsqlrt's public
   headers and library alone: a routine looked up and called through the
   fast path, then a 70000-byte object created, written, read back, seeked,
   stat'ed, and copied to and from files of the server (argv[1] is where
   the server keeps them). Prints "ok id=N" (N the object's id, the first
   8 bytes of its handle) or what failed; the test compares the row that
   sqlite holds and the files. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sqlrt/conn.h>
#include <sqlrt/core.h>
#include <sqlrt/fastpath.h>
#include <sqlrt/int8.h>
#include <sqlrt/lo.h>

#include "program_check.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  sqli_connect_open(NULL, 0, "stores@ol_peer", "lob", NULL, 0);
  CHECK(*fnsqlcode() == 0, "connect");
  /* The fast path: the routine's handle, then a call with one integer. */
  int32_t handle = 0;
  routine_info_t info;
  memset(&info, 0, sizeof info);
  CHECK(_sqgetroutine("function daltrix.dlx_lo_close(integer)", &info, &handle, NULL) == 0, "lookup");
  CHECK(info.ri_tag == ROUTINE_INFO_TAG && info.ri_count1 > 0, "routine information");
  free(info.ri_list1);
  free(info.ri_modes1);
  free(info.ri_list2);
  free(info.ri_modes2);
  int32_t fd = 12345, res = 0;
  sqlda_entry in1, out1;
  memset(&in1, 0, sizeof in1);
  memset(&out1, 0, sizeof out1);
  in1.type = out1.type = 2;
  in1.length = out1.length = 4;
  in1.data = (char*)&fd;
  out1.data = (char*)&res;
  sqlda in, out;
  memset(&in, 0, sizeof in);
  memset(&out, 0, sizeof out);
  in.count = out.count = 1;
  in.items = &in1;
  out.items = &out1;
  CHECK(_sqfastpath(handle, &in, &out, NULL, NULL) < 0, "a call on a descriptor the server does not know");

  /* A 70000-byte object. */
  enum { N = 70000 };
  static char data[N], back[N];
  for (int i = 0; i < N; ++i) data[i] = (char)(i * 7 + (i >> 8));
  dlx_lo_create_spec_t* spec = NULL;
  CHECK(dlx_lo_def_create_spec(&spec) == 0, "specification");
  CHECK(dlx_lo_specset_sbspace(spec, "sbspace1") == 0, "storage space");
  lo_handle h;
  int32_t err = 0;
  int32_t lofd = dlx_lo_create(spec, 8, &h, &err);
  CHECK(lofd >= 0 && err == 0, "create");
  CHECK(dlx_lo_write(lofd, data, N, &err) == N && err == 0, "write");
  dlx_int8_t zero, pos;
  dlx_int8cvint(0, &zero);
  CHECK(dlx_lo_readwithseek(lofd, back, N, &zero, 0, &err) == N && memcmp(back, data, N) == 0, "read back");
  dlx_int8_t off;
  dlx_int8cvint(-70, &off);
  CHECK(dlx_lo_seek(lofd, &off, 2, &pos) == 0, "seek");
  int32_t p = 0;
  dlx_int8tolong(&pos, &p);
  CHECK(p == N - 70, "position after the seek");
  CHECK(dlx_lo_read(lofd, back, 1000, &err) == 70 && memcmp(back, data + N - 70, 70) == 0, "read the tail");
  dlx_lo_stat_t* st = NULL;
  CHECK(dlx_lo_stat(lofd, &st) == 0, "stat");
  dlx_int8_t size;
  CHECK(dlx_lo_stat_size(st, &size) == 0, "stat size");
  dlx_int8tolong(&size, &p);
  CHECK(p == N && dlx_lo_stat_refcnt(st) == 1, "stat values");
  dlx_lo_stat_free(st);
  /* To a server file and from one (the server's own files). */
  char name[4096];
  CHECK(dlx_lo_copy_to_file(&h, "copy", 0x10000000, name) == 0, "copy to a file");
  printf("file=%s\n", name);
  char srcpath[4200];
  snprintf(srcpath, sizeof srcpath, "%s/%s", argv[1], name);
  dlx_int8_t end;
  dlx_int8cvint(0, &end);
  CHECK(dlx_lo_seek(lofd, &end, 2, &pos) == 0, "seek to the end");
  CHECK(dlx_lo_copy_to_lo(lofd, name, 0x10000000) == 0, "copy from the server's file");
  CHECK(dlx_lo_copy_to_lo(lofd, srcpath, 0) == 0, "copy from a client file");
  CHECK(dlx_lo_close(lofd) == 0, "close");
  dlx_lo_spec_free(spec);
  long long id = 0;
  memcpy(&id, h.lo_bytes, sizeof id);
  printf("ok id=%lld\n", id);
  sqlexit();
  return 0;
}
