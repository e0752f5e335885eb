// Records built in memory for the mediarpt tests, and a fixture that starts
// each case with empty lists.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <cbx/mmdbproto.h>
#include <qev/values.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "mediarpt.h"

// Lets the tests replace the exit of the program under test; Fixture points it at throw_exit.
extern void (*rpt_exit_hook)(int);

namespace rpttest {

// Carries the exit status out of the code under test as an exception, so that a test can catch it
// and look at the status while the process goes on.
struct Exit : std::runtime_error {
  explicit Exit(int s) : std::runtime_error("exit"), status(s) {}
  int status;
};
inline void throw_exit(int s) { throw Exit(s); }

// State is cleared both before and after a case, so neither a previous case nor a following one
// sees leftover columns or options.
struct Fixture : ::testing::Test {
  void SetUp() override {
    mediarpt_reset();
    rpt_exit_hook = throw_exit;
  }
  void TearDown() override { mediarpt_reset(); }
  // Static, so that a test can also clear the state between two reports of its own.
  static void reset() { mediarpt_reset(); }
};

// Owns the records it builds.
struct Db {
  std::vector<ss_t*> sss;
  std::vector<vol_t*> vols;
  ~Db() {
    for (ss_t* s : sss) {
      // xdr_free releases what the record points to but not the record itself, hence the free that
      // follows. This is also why strings and arrays in the records must come from malloc, calloc
      // or strdup.
      xdr_free(reinterpret_cast<xdrproc_t>(xdr_ss_t), reinterpret_cast<char*>(s));
      free(s);
    }
    for (vol_t* v : vols) {
      xdr_free(reinterpret_cast<xdrproc_t>(xdr_vol_t), reinterpret_cast<char*>(v));
      free(v);
    }
  }
  ss_t* ss(uint32_t ssid, uint32_t t, const char* client, const char* name, int32_t level, uint32_t flags,
           uint32_t size) {
    // Zeroed memory leaves the fields not set below null or 0, which xdr_free can walk over.
    auto* s = static_cast<ss_t*>(calloc(1, sizeof(ss_t)));
    s->ssid = ssid;
    s->savetime = t;
    s->client = strdup(client);
    s->name = strdup(name);
    s->level = static_cast<uint32_t>(level);
    s->flags = flags;
    s->size = size;
    s->nfiles = 3;
    s->expiration = t + 86400;
    sss.push_back(s);
    return s;
  }
  // Adds a clone with fragments {offset, volid, file, rec}.
  static ssclone_t* clone(ss_t* s, uint32_t id, std::vector<std::vector<uint32_t>> frags, uint32_t flags = 0) {
    // The array may move when it grows, so pointers returned by earlier calls for the same save
    // set must not be used after this.
    auto* c = static_cast<ssclone_t*>(realloc(s->clones.clones_val, sizeof(ssclone_t) * (s->clones.clones_len + 1)));
    s->clones.clones_val = c;
    ssclone_t* n = &c[s->clones.clones_len++];
    // realloc leaves the added element uninitialized.
    memset(n, 0, sizeof *n);
    n->cloneid = id;
    n->flags = flags;
    n->frags.frags_len = static_cast<u_int>(frags.size());
    // One element more than needed, so that a clone without fragments still asks calloc for a
    // nonzero size.
    n->frags.frags_val = static_cast<ssfrag_t*>(calloc(frags.size() + 1, sizeof(ssfrag_t)));
    for (size_t i = 0; i < frags.size(); ++i) {
      // Each inner list must hold all four numbers; the indexing does not check its length.
      n->frags.frags_val[i].offset = frags[i][0];
      n->frags.frags_val[i].volid = frags[i][1];
      n->frags.frags_val[i].mediafile = frags[i][2];
      n->frags.frags_val[i].mediarec = frags[i][3];
    }
    return n;
  }
  vol_t* vol(uint32_t volid, const char* name, uint32_t capacity, uint32_t written, uint32_t flags) {
    auto* v = static_cast<vol_t*>(calloc(1, sizeof(vol_t)));
    v->volid = volid;
    v->name = strdup(name);
    v->family = strdup("tape");
    v->type = strdup("LTO");
    v->location = strdup("rack");
    v->pool = strdup("Default");
    v->barcode = strdup(name);
    v->capacity = capacity;
    v->written = written;
    v->flags = flags;
    v->expiration = 1900000000;
    vols.push_back(v);
    return v;
  }
};

}  // namespace rpttest
