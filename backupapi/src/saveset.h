// Records of the save road: the save set of a transaction and the record of
// one backup object (also used by the query and restore roads).
#pragma once

#include <stdint.h>

#include "backapi/xbsa.h"
#include "cbx/savefile.h"
#include "qev/values.h"
#include "xfer/xfer.h"

// Largest encoded descriptor a save record may carry.
constexpr uint32_t CBBSA_MAX_ENCODED_DESCRIPTOR = 8192;
// Headroom kept in front of section data for the section and filter headers,
// and the bytes of a section that filters may add behind the usable size.
constexpr uint32_t CBBSA_SECTION_HEADROOM = 56;
constexpr uint32_t CBBSA_SECTION_RESERVE = 14;

namespace cbbsa {
struct SectionPipe;
}

struct cbbsa_saveset_t {
  int32_t open;
  uint32_t magic;
  asm_io io;
  ::save_options save_options;
  int32_t save_time;
  cbbsa_object_t* object;
  cbbsa_object_t* done;
  attr* attributes;
  // The save set's own nodes of its filter chain (the rows are the engine's
  // shared, constant objects).
  asdf_chain chain_nodes[3];
  // 1 once a session of this record was closed: its chain is unlinked and
  // its done list belongs to an ended transaction, so a new transaction
  // starts from a fresh record.
  int32_t closed;
  // The save-set id of a session through the server (the indirect road),
  // which the storage client does not know itself; 0 on the direct road.
  uint32_t server_ssid;
  // Sections whose filters run on worker threads (null until the first).
  cbbsa::SectionPipe* pipe;
};

struct cbbsa_session_t;

// The save road's values of object records (objects.cpp; their creation and
// deletion: queryobjects.cpp).
int32_t _cbbsa_init_cbbsa_object_t(BSA_Handle h, cbbsa_object_t* obj, ObjectDescriptor* d, int32_t save_time,
                                   DataBlock* b);
int32_t _cbbsa_init_saverecord(BSA_Handle h, cbbsa_object_t* obj, int32_t save_time);
int32_t _cbbsa_init_filehandle(BSA_Handle h, save_handle* fh, cbbsa_object_t* obj);
int32_t _cbbsa_init_xdr_objectdescriptor(BSA_Handle h, cbbsa_objectdescriptor_t* wire, ObjectDescriptor* d,
                                         DataBlock* b);
int32_t _cbbsa_output_xdr_objectdescriptor(BSA_Handle h, cbbsa_object_t* obj, XDR* stream);
int32_t _cbbsa_close_create_object_session(BSA_Handle h, cbbsa_object_t* obj, cbbsa_saveset_t* ss);

// Save sets (saveroad.cpp).
int32_t _cbbsa_create_cbbsa_saveset_t(BSA_Handle h, ObjectDescriptor* d);
int32_t _cbbsa_delete_cbbsa_saveset_t(BSA_Handle h, cbbsa_saveset_t* ss);
int32_t _cbbsa_set_volume_pool(BSA_Handle h, cbbsa_saveset_t* ss, ObjectDescriptor* d);
int32_t _cbbsa_open_saveset_session(BSA_Handle h, cbbsa_saveset_t* ss);
int32_t _cbbsa_close_saveset_session(BSA_Handle h, cbbsa_saveset_t* ss, int32_t vote);
// Sends `n` bytes from `data` as sections of type 0x3400 of the current
// object (the body of _cbbsa_senddata32, without its frame).
int32_t cbbsa_send_sections(BSA_Handle h, cbbsa_saveset_t* ss, const char* data, uint32_t n);
// BSATerminate's step for the save set: a transaction with an object still
// open is aborted, any other is committed; then the record is deleted.
int32_t cbbsa_terminate_saveset(BSA_Handle h);
// Frees a save-set record still held by a session record being released,
// without any server call.
void cbbsa_discard_saveset(cbbsa_session_t* s);
// The object _cbbsa_get_opaque_data reports on, or null.
const cbbsa_object_t* cbbsa_current_object(const cbbsa_session_t* s);
// True while BSAEndTxn marks earlier copies inactive and the copy id is one
// of this transaction's own objects (the query road leaves those active).
bool cbbsa_is_own_copy(const cbbsa_session_t* s, uint32_t ssid, uint32_t offset);
