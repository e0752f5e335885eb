// The save road: transactions, save sets with their filter chain and save
// session, objects with their save-file header, data sent as sections of
// type 0x3400 through the filters, the end of an object's data and of the
// transaction.
#include <strings.h>

#include <utility>

#include "cbbsa.h"
#include "retry.h"
#include "cbx/cbxstate.h"
#include "cbx/session.h"
#include "hostbase/errinfo.h"
#include "hostbase/killevent.h"
#include "sectionpipe.h"
#include "serverlink.h"

namespace {


// Quit is process-wide: set by the kill event, and by the section writer
// when a section cannot be written. The second kind belongs to the save
// session that failed and is cleared when a new session opens; a Quit
// that this road did not set is left alone.
bool g_quit_from_sections = false;

bool reads_true(const char* v) { return v && strcasecmp(v, "true") == 0; }

// Answers 5 (with its line) when no object is being saved.
int32_t outside_object(BSA_Handle h, const char* call) {
  _cbbsa_message(h, BSA_RC_BAD_CALL_SEQUENCE, CBBSA_LONG, "BSACreateObject", call);
  return BSA_RC_BAD_CALL_SEQUENCE;
}

// The object being saved, or null.
cbbsa_object_t* current_object(cbbsa_session_t* s) {
  cbbsa_saveset_t* ss = s->saveset;
  if (!ss || ss->magic != CBBSA_MAGIC_LIVE || !ss->open || !ss->object || ss->object->magic != CBBSA_MAGIC_LIVE)
    return nullptr;
  return ss->object;
}

void unlink_chain(cbbsa_saveset_t* ss) {
  for (asdf_chain& n : ss->chain_nodes) {
    n.next = nullptr;
    n.row = nullptr;
  }
  ss->save_options.chain = nullptr;
}

void remove_attribute(attrlist* list, const char* name) {
  for (attr** p = list; *p;) {
    if (strcasecmp((*p)->name, name) == 0) {
      attr* gone = *p;
      *p = gone->next;
      gone->next = nullptr;
      attrlist_free(gone);
    } else {
      p = &(*p)->next;
    }
  }
}

// Repeats a server call while the retry rule answers retry; 0 or
// CBBSA_RC_NETWORK_ERROR.
template <class Call>
int32_t with_retries(BSA_Handle h, Call&& call) {
  return cbbsa::with_retry(h, std::forward<Call>(call)) == 0 ? 0 : CBBSA_RC_NETWORK_ERROR;
}
}  // namespace

const cbbsa_object_t* cbbsa_current_object(const cbbsa_session_t* s) {
  // The save set's object, else the restore's, else the one under the
  // query cursor.
  if (s->saveset && s->saveset->magic == CBBSA_MAGIC_LIVE) return s->saveset->object;
  if (s->restore && s->restore->magic == CBBSA_MAGIC_LIVE) return s->restore->object;
  return s->query.cursor ? *s->query.cursor : nullptr;
}

bool cbbsa_is_own_copy(const cbbsa_session_t* s, uint32_t ssid, uint32_t offset) {
  if (!s || !s->saveset) return false;
  for (const cbbsa_object_t* o = s->saveset->done; o; o = o->next)
    if (o->wire_copyid.left == ssid && o->wire_copyid.right == offset) return true;
  return false;
}

int32_t _cbbsa_set_volume_pool(BSA_Handle h, cbbsa_saveset_t* ss, ObjectDescriptor* d) {
  return cbbsa::framed(h, ID__cbbsa_set_volume_pool, d, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_cbbsa_saveset_t(h, ss)) return rc;
    if (int32_t rc = _cbbsa_check_objectdescriptor(h, d)) return rc;
    cbbsa_options_t& o = cbbsa::sess(h)->options;
    attr* pool = nullptr;
    if (_cbbsa_is_daltrix_session(h) == 1) {
      if (int32_t rc = _cbbsa_daltrix_volume_pool(h, &pool, o.volume_pools, d)) return rc;
    }
    if (!pool || !pool->values) {
      const bool log = strcasecmp(d->resourceType, "L") == 0;
      pool = attrlist_find(o.volume_pools, log ? "TYR_LOG_VOLUME_POOL" : "TYR_DATA_VOLUME_POOL");
    }
    if (pool && pool->values && pool->values->text[0]) {
      if (!attrlist_set(&ss->attributes, "volume pool", pool->values->text)) return BSA_RC_ABORT_SYSTEM_ERROR;
    } else {
      remove_attribute(&ss->attributes, "volume pool");
    }
    return 0;
  });
}

int32_t _cbbsa_create_cbbsa_saveset_t(BSA_Handle h, ObjectDescriptor* d) {
  return cbbsa::framed(h, ID__cbbsa_create_cbbsa_saveset_t, d, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_objectdescriptor(h, d)) return rc;
    cbbsa_session_t* s = cbbsa::sess(h);
    if (s->saveset && _cbbsa_check_cbbsa_saveset_t(h, s->saveset) == 0) {
      if (!s->saveset->closed) return 0;
      // A record whose session was closed (a failed commit kept it) has an
      // unlinked chain: the new transaction starts from a fresh record.
      if (int32_t rc = _cbbsa_delete_cbbsa_saveset_t(h, s->saveset)) return rc;
      s->saveset = nullptr;
    }
    auto* ss = static_cast<cbbsa_saveset_t*>(calloc(1, sizeof(cbbsa_saveset_t)));
    if (!ss) {
      _cbbsa_message(h, CBBSA_RC_ALLOCATION_FAILURE, CBBSA_LONG, static_cast<long>(sizeof(cbbsa_saveset_t)),
                     "cbbsa_saveset_t");
      return CBBSA_RC_ALLOCATION_FAILURE;
    }
    ss->magic = CBBSA_MAGIC_LIVE;
    ss->open = 0;
    cbbsa_options_t& o = s->options;
    int32_t rc = 0;
    if (!o.saveset_name) rc = _cbbsa_create_saveset_name(h, &o.saveset_name, d);
    if (rc == 0) {
      // Each row goes to the head: scrambling runs first, then
      // compression, then the CRC.
      asdf_chain* chain = nullptr;
      if (o.checksum == 1) chain = asdf_chain_push(chain, &ss->chain_nodes[0], &PosixCRC_wrapper);
      if (reads_true(o.compression)) chain = asdf_chain_push(chain, &ss->chain_nodes[1], &Compress_wrapper);
      if (reads_true(o.encryption)) chain = asdf_chain_push(chain, &ss->chain_nodes[2], &Xlate_wrapper);
      ss->save_options.chain = chain;
      ss->attributes = attrlist_dup(o.client_attributes);
      if (o.client_attributes && !ss->attributes) rc = BSA_RC_ABORT_SYSTEM_ERROR;
    }
    if (rc == 0) {
      rc = _cbbsa_set_volume_pool(h, ss, d);
      if (rc != 0) _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
    }
    if (rc != 0) {
      attrlist_free(ss->attributes);
      ss->magic = CBBSA_MAGIC_DEAD;
      free(ss);
      return rc;
    }
    s->saveset = ss;
    return 0;
  });
}

int32_t _cbbsa_open_saveset_session(BSA_Handle h, cbbsa_saveset_t* ss) {
  return cbbsa::framed(h, ID__cbbsa_open_saveset_session, ss, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_cbbsa_saveset_t(h, ss)) return rc;
    if (ss->open == 1) return 0;
    cbbsa_session_t* s = cbbsa::sess(h);
    cbbsa_options_t& o = s->options;
    const cbbsa_server_ops& ops = cbbsa_server();
    // A Quit left by a failed section of an earlier session ends with it,
    // before this session's retries read the kill flag.
    if ((cbbsa::pipe_took_quit() || g_quit_from_sections) && Quit) Quit = 0;
    g_quit_from_sections = false;
    ss->save_time = static_cast<int32_t>(time(nullptr));
    int32_t rc = with_retries(h, [&]() -> errinfo* {
      ops.exit();
      if (errinfo* e = ops.init(o.server)) return e;
      return ops.start(o.save_client, o.saveset_name, s->index.name_space, 0, 0, 0, &ss->save_time,
                       o.backup_level, ss->attributes, getEflg());
    });
    if (rc != 0) {
      ops.exit();
      return rc;
    }
    // Objects are written on the session's save stream; a session that has
    // none (an indirect save writes only through cbx_save) cannot take them.
    if (!cbx_getsc()->xdrs.x_ops) {
      _cbbsa_message(h, CBBSA_RC_NETWORK_ERROR, CBBSA_LONG, 0, 0, "the save session has no save stream");
      ops.exit();
      return CBBSA_RC_NETWORK_ERROR;
    }
    // A session through the server: its save set is the server's, found at
    // the media database by the approved time; the copy ids name it.
    ss->server_ssid = ops.server_ssid ? ops.server_ssid(o.server, o.save_client, ss->save_time) : 0;
    if (is_magic1() && ops.server_ssid && ss->server_ssid == 0) {
      _cbbsa_message(h, CBBSA_RC_NETWORK_ERROR, CBBSA_LONG, 0, 0,
                     "the media database does not know the server's save set");
      ops.exit();
      return CBBSA_RC_NETWORK_ERROR;
    }
    ss->io.xdrs = &cbx_getsc()->xdrs;
    ss->io.ar = nullptr;
    ss->io.asmp = asm_state();
    ss->open = 1;
    return 0;
  });
}

int32_t _cbbsa_close_saveset_session(BSA_Handle h, cbbsa_saveset_t* ss, int32_t vote) {
  return cbbsa::framed(h, ID__cbbsa_close_saveset_session, ss, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_cbbsa_saveset_t(h, ss)) return rc;
    if (ss->open == 0) return 0;
    const cbbsa_server_ops& ops = cbbsa_server();
    int32_t rc = 0;
    if (vote == BSAVote_COMMIT) {
      rc = with_retries(h, [&]() -> errinfo* { return ops.end(); });
      // Earlier copies become inactive only once this save set is
      // committed; this transaction's own copies stay active.
      if (rc == 0 && _cbbsa_is_daltrix_session(h) == 1) {
        for (cbbsa_object_t* o = ss->done; o && rc == 0; o = o->next) {
          rc = BSAMarkObjectInactive(h, &o->descriptor.objectName);
          if (rc == BSA_RC_ABORT_ACTIVE_NOT_FOUND) {
            _cbbsa_change_result(h, &rc, 0, 1);
          } else if (rc != 0) {
            _cbbsa_message(h, rc, CBBSA_SHORT);
            _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
          }
        }
      }
    }
    // Any other vote leaves the save set unfinished on the server.
    cbbsa::pipe_discard(ss);
    ops.exit();
    unlink_chain(ss);
    ss->open = 0;
    ss->closed = 1;
    return rc;
  });
}

int32_t _cbbsa_delete_cbbsa_saveset_t(BSA_Handle h, cbbsa_saveset_t* ss) {
  return cbbsa::framed(h, ID__cbbsa_delete_cbbsa_saveset_t, ss, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_cbbsa_saveset_t(h, ss)) return rc;
    if (int32_t rc = _cbbsa_close_saveset_session(h, ss, BSAVote_COMMIT)) return rc;
    if (ss->object) _cbbsa_delete_cbbsa_object_t(h, ss->object);
    if (ss->done) _cbbsa_delete_cbbsa_object_t(h, ss->done);
    ss->object = ss->done = nullptr;
    cbbsa::pipe_discard(ss);
    unlink_chain(ss);
    ss->magic = CBBSA_MAGIC_DEAD;
    attrlist_free(ss->attributes);
    free(ss);
    return 0;
  });
}

void cbbsa_discard_saveset(cbbsa_session_t* s) {
  cbbsa_saveset_t* ss = s ? s->saveset : nullptr;
  if (!ss || ss->magic != CBBSA_MAGIC_LIVE) return;
  const BSA_Handle h = cbbsa::handle_of(s);
  if (ss->object) _cbbsa_delete_cbbsa_object_t(h, ss->object);
  if (ss->done) _cbbsa_delete_cbbsa_object_t(h, ss->done);
  cbbsa::pipe_discard(ss);
  unlink_chain(ss);
  ss->magic = CBBSA_MAGIC_DEAD;
  attrlist_free(ss->attributes);
  free(ss);
  s->saveset = nullptr;
}

int32_t cbbsa_terminate_saveset(BSA_Handle h) {
  cbbsa_session_t* s = cbbsa::sess(h);
  if (!s->saveset) return 0;
  // An object still being written has no end: its save set is not
  // committed.
  if (s->saveset->magic == CBBSA_MAGIC_LIVE && s->saveset->object) {
    if (int32_t rc = _cbbsa_close_saveset_session(h, s->saveset, BSAVote_ABORT)) return rc;
  }
  int32_t rc = _cbbsa_delete_cbbsa_saveset_t(h, s->saveset);
  // A commit that failed closed the session all the same: the record goes.
  if (rc != 0 && _cbbsa_check_cbbsa_saveset_t(h, s->saveset) == 0 && !s->saveset->open &&
      _cbbsa_delete_cbbsa_saveset_t(h, s->saveset) == 0)
    s->saveset = nullptr;
  if (rc == 0) s->saveset = nullptr;
  return rc;
}

int32_t cbbsa_send_sections(BSA_Handle h, cbbsa_saveset_t* ss, const char* data, uint32_t n) {
  cbbsa_object_t* obj = ss->object;
  save_handle* fh = &obj->file_handle;
  Cbx_read_size = fh->buffer_size;
  uint32_t size = 0;
  char* buf = get_read_buf(fh, &size, CBBSA_SECTION_HEADROOM);
  if (!buf || size <= CBBSA_SECTION_HEADROOM + CBBSA_SECTION_RESERVE) {
    _cbbsa_message(h, CBBSA_RC_ALLOCATION_FAILURE, CBBSA_LONG, static_cast<long>(size), "send buffer");
    return BSA_RC_ABORT_SYSTEM_ERROR;
  }
  const uint32_t usable = size - CBBSA_SECTION_HEADROOM - CBBSA_SECTION_RESERVE;
  char* place = buf + CBBSA_SECTION_HEADROOM;
  // With filters, sections run on worker threads; their results are
  // written in order.
  const bool spread = cbbsa::pipe_wanted(ss->save_options.chain);
  if (!spread && !cbbsa::pipe_drain(ss)) return BSA_RC_ABORT_SYSTEM_ERROR;
  for (uint32_t off = 0; off < n;) {
    const uint32_t piece = n - off < usable ? n - off : usable;
    if (spread) {
      const int32_t quit_before = Quit;
      if (!cbbsa::pipe_submit(ss, fh, data + off, piece)) {
        if (!quit_before && Quit) g_quit_from_sections = true;
        return BSA_RC_ABORT_SYSTEM_ERROR;
      }
      obj->byte_count += piece;
      off += piece;
      continue;
    }
    // The padding behind the piece's place is cleared: filters that copy
    // the data in work on whole words.
    const uint32_t padded = (piece + 3) & ~3u;
    memset(place + piece, 0, padded - piece);
    const int32_t quit_before = Quit;
    if (!asdf_output_section1(ss->io.xdrs, place, piece, ASDF_XBSA_DATA, fh, ss->save_options.chain, data + off)) {
      if (!quit_before && Quit) g_quit_from_sections = true;
      return BSA_RC_ABORT_SYSTEM_ERROR;
    }
    obj->byte_count += piece;
    off += piece;
  }
  return 0;
}

int32_t _cbbsa_senddata32(BSA_Handle h, DataBlock32* b) {
  if (_cbbsa_check_bsahandle(h) != 0) return BSA_RC_BAD_HANDLE;
  if (int32_t rc = _cbbsa_enter(h, ID__cbbsa_senddata32, b)) return rc;
  cbbsa_session_t* s = cbbsa::sess(h);
  int32_t rc = 0;
  if (!current_object(s)) {
    rc = outside_object(h, "_cbbsa_senddata32");
  } else if (!b) {
    _cbbsa_message(h, BSA_RC_NULL_DATABLOCK, CBBSA_LONG);
    rc = BSA_RC_ABORT_SYSTEM_ERROR;
  } else if (b->bufferLen != 0) {
    if (b->numBytes > b->bufferLen || !b->bufferPtr) {
      _cbbsa_message(h, BSA_RC_INVALID_DATABLOCK, CBBSA_LONG, static_cast<int>(b->bufferLen),
                     static_cast<long>(reinterpret_cast<intptr_t>(b->bufferPtr)), static_cast<int>(b->numBytes));
      rc = BSA_RC_ABORT_SYSTEM_ERROR;
    } else {
      rc = cbbsa_send_sections(h, s->saveset, static_cast<const char*>(b->bufferPtr), b->numBytes);
    }
  }
  return _cbbsa_return(h, rc, b);
}

int32_t _cbbsa_save_bsa_data(BSA_Handle h, int fd) {
  if (_cbbsa_check_bsahandle(h) != 0) return BSA_RC_BAD_HANDLE;
  if (int32_t rc = _cbbsa_enter(h, ID__cbbsa_save_bsa_data, fd)) return rc;
  cbbsa_session_t* s = cbbsa::sess(h);
  int32_t rc = 0;
  cbbsa_object_t* obj = current_object(s);
  if (!obj) {
    rc = outside_object(h, "_cbbsa_save_bsa_data");
  } else {
    cbbsa_saveset_t* ss = s->saveset;
    save_handle* fh = &obj->file_handle;
    if (!cbbsa::pipe_drain(ss)) {
      return _cbbsa_return(h, BSA_RC_ABORT_SYSTEM_ERROR, fd);
    }
    fh->fd = fd;
    fh->keep_reading = 1;
    Cbx_read_size = s->options.read_size;
    save_context sc{};
    sc.io = &ss->io;
    sc.opts = &ss->save_options;
    sc.name = obj->save_record.sr_name;
    asm_stat st{};
    const int32_t quit_before = Quit;
    asdf_save_data(&sc, &st, fh);
    if (!quit_before && Quit) g_quit_from_sections = true;
    fh->fd = -1;
    if (fh->status != ASM_DONE) {
      rc = BSA_RC_ABORT_SYSTEM_ERROR;
      _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 1);
    }
  }
  return _cbbsa_return(h, rc, fd);
}

int32_t _cbbsa_get_opaque_data(BSA_Handle h, uint32_t* count, void** data) {
  if (_cbbsa_check_bsahandle(h) != 0) return BSA_RC_BAD_HANDLE;
  if (int32_t rc = _cbbsa_enter(h, ID__cbbsa_get_opaque_data, count, data)) return rc;
  int32_t rc = 0;
  if (!count || !data) {
    _cbbsa_message(h, CBBSA_RC_BAD_PARAMETER, CBBSA_LONG, count ? "data_pp" : "count_p", "NULL");
    rc = CBBSA_RC_BAD_PARAMETER;
  } else {
    *count = 0;
    *data = nullptr;
    const cbbsa_object_t* obj = cbbsa_current_object(cbbsa::sess(h));
    if (obj && obj->wire_descriptor.data.data_len > 0 && obj->wire_descriptor.data.data_val) {
      const uint32_t n = obj->wire_descriptor.data.data_len;
      void* copy = malloc(n);
      if (!copy) {
        _cbbsa_message(h, CBBSA_RC_ALLOCATION_FAILURE, CBBSA_LONG, static_cast<long>(n), "object opaque data");
        rc = CBBSA_RC_ALLOCATION_FAILURE;
      } else {
        memcpy(copy, obj->wire_descriptor.data.data_val, n);
        *count = n;
        *data = copy;
      }
    }
  }
  return _cbbsa_return(h, rc, count, data);
}
