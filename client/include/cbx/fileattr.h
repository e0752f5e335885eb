// File attributes of DOS/Windows and NetWare clients on the wire, and DOS
// paths and names.
#pragma once

#include <rpc/types.h>
#include <rpc/xdr.h>
#include <stdint.h>

#include "cbx/export.h"

CBX_BEGIN_DECLS

#define CBX_DOSPATH_MAX 260
#define CBX_DOSFILENAME_MAX 256
#define CBX_DOSFILENAME20_LEN 14
#define CBX_CBATTR_BLOCK_MAX 860
#define CBX_CBATTR_TEXT_MAX 1024

// DOS attribute bits of dosfattr.attrs (low six bits).
#define DOSATTR_RDONLY 0x01
#define DOSATTR_HIDDEN 0x02
#define DOSATTR_SYSTEM 0x04
#define DOSATTR_VOLUME 0x08
#define DOSATTR_DIR 0x10
#define DOSATTR_ARCHIVE 0x20

typedef char* dospath;
typedef char* dosfilename;
typedef char dosfilename20[CBX_DOSFILENAME20_LEN];

typedef struct dosfattr {
  uint32_t attrs;  // attribute bits
  uint32_t mtime;  // modification time
  uint32_t size;   // size
} dosfattr;

// One directory entry name; a chain.
typedef struct dosdirentry {
  char* name;
  struct dosdirentry* next;
} dosdirentry;

typedef struct dosattr {
  dosfattr fattr;
  dosdirentry* entries;  // optional chain
} dosattr;

// One block of a NetWare attribute record; a chain.
typedef struct cbattr_block {
  uint32_t len;
  char* val;
  struct cbattr_block* next;
} cbattr_block;

typedef struct cbattr {
  uint32_t words[7];
  uint32_t kind;  // 0 nothing, 1 blocks, 2 text
  union {
    cbattr_block* blocks;  // kind 1: optional chain
    char* text;            // kind 2: string <= 1024
  } u;
} cbattr;

CBX_EXPORT bool_t xdr_dospath(XDR* xdrs, dospath* p);
CBX_EXPORT bool_t xdr_dosfilename(XDR* xdrs, dosfilename* p);
CBX_EXPORT bool_t xdr_dosfilename20(XDR* xdrs, char* p);
CBX_EXPORT bool_t xdr_dosfattr(XDR* xdrs, dosfattr* p);
CBX_EXPORT bool_t xdr_dosdirentry(XDR* xdrs, dosdirentry* p);
CBX_EXPORT bool_t xdr_dosattr(XDR* xdrs, dosattr* p);
CBX_EXPORT bool_t xdr_cbattr(XDR* xdrs, cbattr* p);

CBX_END_DECLS
