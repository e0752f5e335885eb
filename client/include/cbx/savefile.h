// The save-file header and its save record, the module records, and the
// smaller types that save records and index entries carry: file ids,
// names, checksums, 64-bit words, the backup-API object descriptor and copy
// id, and the attribute records of other systems.
#pragma once

#include <rpc/types.h>
#include <rpc/xdr.h>
#include <stdint.h>

#include "cbx/export.h"
#include "cbx/fileattr.h"

CBX_BEGIN_DECLS

// Second word of a header.
#define SF_MAGIC_CLEAR 0x03175800u    // the save record follows word by word
#define SF_MAGIC_WRAPPED 0x09265900u  // its tail travels as one opaque block

#define CBX_NAME_MAX 1024
#define CBX_FILEID_MAX 1024
#define CBX_CLIENTATTR_MAX 8192
#define CBX_WRAPCLNTREC_MAX 16384
#define CBX_ARG_MAX 1024

// Attribute kinds (saverec.sr_catype).
#define CATYPE_DOS_OLD0 0x02111688u
#define CATYPE_DOS_OLD1 0x11168802u
#define CATYPE_DOS_OLD2 0x11168803u
#define CATYPE_DOS_WITHDRAWN 0x11168804u
#define CATYPE_DOS 0x11168805u
#define CATYPE_DOS2 0x11168806u
#define CATYPE_UNIX0 0x01060286u
#define CATYPE_UNIX1 0x03051892u
#define CATYPE_UNIX2 0x05281983u
#define CATYPE_DEC 0x12041952u
#define CATYPE_NETWARE0 0x56061903u
#define CATYPE_NETWARE1 0x56061904u
#define CATYPE_CONTINUATION 0x69696969u
#define CATYPE_BSA 0x08061966u

// Name list node.
typedef struct id {
  char* name;
  struct id* next;
} id;

// Module record: one node of a chain.
typedef struct asmrec {
  id* names;    // optional chain of module names
  char** arg;   // optional argument text (pointer to the string pointer)
  struct asmrec* next;
} asmrec;

typedef struct fileid {
  uint32_t fileid_len;
  char* fileid_val;
} fileid;

typedef char* cbxname;

typedef struct clientattr {
  uint32_t clientattr_len;
  char* clientattr_val;
} clientattr;

typedef struct wrapclntrec {
  uint32_t wrapclntrec_len;
  char* wrapclntrec_val;
} wrapclntrec;

typedef uint32_t checksum;
typedef uint32_t sfid_t;
// Two 32-bit words, coded in memory order (low word first here).
typedef int64_t long_long;

// The save record; the first four words are the header's "numbers".
typedef struct saverec {
  uint32_t sr_offset;    // byte offset of the file in its save set
  uint32_t sr_length;    // bytes of the file in the save set
  int32_t sr_savetime;   // save time of the save set
  int32_t sr_appid;      // index name space
  char* sr_name;         // string <= 1024
  fileid sr_fid;         // bytes <= 1024 (the backup API's copy id)
  asmrec* sr_ar;         // optional chain
  uint32_t sr_catype;    // attribute kind
  clientattr sr_cattr;   // bytes <= 8192, itself XDR-encoded
} saverec;

// Fields 5 to 9 of a save record.
typedef struct osaverec {
  char* sr_name;
  fileid sr_fid;
  asmrec* sr_ar;
  uint32_t sr_catype;
  clientattr sr_cattr;
} osaverec;

// The opaque form: three words and the XDR of an osaverec.
typedef struct ssaverec {
  uint32_t sr_offset;
  uint32_t sr_length;
  int32_t sr_savetime;
  wrapclntrec sr_wrap;  // bytes <= 16384
} ssaverec;

// Save-file header.
typedef struct sfhead {
  uint32_t sf_more;   // 1 when a file follows; 0 ends the save stream
  uint32_t sf_magic;  // SF_MAGIC_CLEAR or SF_MAGIC_WRAPPED
  uint32_t sf_word3;  // carried as it is
  saverec sf_rec;
} sfhead;

// Backup-API copy id: save-set id and the object's offset in the stream.
typedef struct cbbsa_copyid_t {
  uint32_t left;
  uint32_t right;
} cbbsa_copyid_t;

typedef struct cbbsa_uint64_t {
  uint32_t left;
  uint32_t right;
} cbbsa_uint64_t;

// Backup-API object descriptor (save records of kind 0x08061966).
typedef struct cbbsa_objectdescriptor_t {
  int32_t version;
  char* bsaObjectOwner;   // <= 64
  char* appObjectOwner;   // <= 64
  char* objectSpaceName;  // <= 1024
  char* pathName;         // <= 1024
  int32_t createTime;
  int32_t copyType;
  cbbsa_copyid_t copyId;
  char* lGName;           // <= 31
  char* copyGpName;       // <= 31
  cbbsa_uint64_t objectSize;
  char* resourceType;     // <= 31
  int32_t objectType;
  int32_t objectStatus;
  char* description;      // <= 256
  char* objectInfo;       // <= 512
  struct {
    uint32_t data_len;
    char* data_val;
  } data;
} cbbsa_objectdescriptor_t;

// Decoded descriptor data blocks are bounded by this many bytes.
#define CBX_BSA_DATA_MAX 65536

// Unix attribute record.
typedef struct unixattr_acl {
  char* name;  // <= 255
  int32_t w[4];
  struct unixattr_acl* next;
} unixattr_acl;

typedef struct unixattr_xattr {
  char* name;  // <= 255
  int32_t w;
  struct unixattr_xattr* next;
} unixattr_xattr;

typedef struct unixattr {
  int32_t words[13];
  int32_t kind;  // 0 nothing, 1 acl chain, 2/3 text, 4 xattr chain, 5 long_long
  union {
    unixattr_acl* acl;      // kind 1: optional chain
    char* text;             // kinds 2, 3: string <= 1024
    unixattr_xattr* xattr;  // kind 4: optional chain
    long_long* ll;          // kind 5: optional
  } u;
} unixattr;

// The default module record: one name "asm", no argument, no next.
CBX_EXPORT extern asmrec Default_ar;
CBX_EXPORT extern char Asmname[4];

CBX_EXPORT bool_t xdr_sfhead(XDR* xdrs, sfhead* h);
// Writing: the end section {0, 0} then the checksum; reading: the end
// section's length word, then the checksum. 1 or 0.
CBX_EXPORT int32_t savefile_fini(XDR* xdrs, int32_t writing, checksum* sum);
CBX_EXPORT bool_t xdr_saverec(XDR* xdrs, saverec* sr);
CBX_EXPORT bool_t xdr_osaverec(XDR* xdrs, osaverec* sr);
CBX_EXPORT bool_t xdr_ssaverec(XDR* xdrs, ssaverec* sr);
CBX_EXPORT int32_t sr_clr_to_opq(const saverec* sr, ssaverec* out);
CBX_EXPORT int32_t sr_opq_to_clr(const ssaverec* in, saverec* sr);
CBX_EXPORT int32_t getua(const saverec* sr, dosattr* out);
CBX_EXPORT int32_t get_bsaattr(const saverec* sr, cbbsa_objectdescriptor_t* out);
CBX_EXPORT bool_t xdr_cbxattr(XDR* xdrs, dosattr* p);
CBX_EXPORT asmrec* ar_dup(const asmrec* ar);
CBX_EXPORT void ar_free(asmrec* ar);
// Turns a counted-component DOS name into a path; the destination holds
// dstsize bytes. 1, or 0 (destination emptied when it has room) when the
// source is malformed or the path does not fit. dst may be src.
CBX_EXPORT int32_t dosdcl_decode(char* dst, const char* src, size_t dstsize);

CBX_EXPORT bool_t xdr_fileid(XDR* xdrs, fileid* p);
CBX_EXPORT bool_t xdr_cbxname(XDR* xdrs, cbxname* p);
CBX_EXPORT bool_t xdr_clientattr(XDR* xdrs, clientattr* p);
CBX_EXPORT bool_t xdr_wrapclntrec(XDR* xdrs, wrapclntrec* p);
CBX_EXPORT bool_t xdr_checksum(XDR* xdrs, checksum* p);
CBX_EXPORT bool_t xdr_sfid_t(XDR* xdrs, sfid_t* p);
CBX_EXPORT bool_t xdr_long_long(XDR* xdrs, long_long* p);
// The name-list chain starting at this node.
CBX_EXPORT bool_t xdr_id(XDR* xdrs, id* p);
CBX_EXPORT bool_t xdr_asmrec(XDR* xdrs, asmrec* p);
CBX_EXPORT bool_t xdr_unixattr(XDR* xdrs, unixattr* p);
CBX_EXPORT bool_t xdr_cbbsa_objectdescriptor_t(XDR* xdrs, cbbsa_objectdescriptor_t* p);
CBX_EXPORT bool_t xdr_cbbsa_copyid_t(XDR* xdrs, cbbsa_copyid_t* p);

// Name lists.
CBX_EXPORT int32_t ideq(const id* a, const id* b);
CBX_EXPORT void idlistprint(const id* l);
CBX_EXPORT id* idalloc(const char* name);
CBX_EXPORT id* iddup(const id* l);
CBX_EXPORT void idlistfree(id* l);

CBX_END_DECLS
