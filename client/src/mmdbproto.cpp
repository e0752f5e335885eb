// The media-database protocol, versions 5 and 4: codecs and stubs.
#include "cbx/mmdbproto.h"

#include <qev/qevproto.h>

#include "cbx_internal.h"

using cbx::array;
using cbx::optional;
using cbx::optional_chain;

using cbx::ref;

namespace {

// Applies the limit of 64 shared by the short strings in these records; the ASM_DATA text is the
// one string coded with another limit. It takes the address of the pointer so that decoding can
// replace the pointer itself.
bool_t str64(XDR* x, char** s) { return cbx_xdr_string(x, s, 64); }
// Typed wrapper that can be handed on as a codec, as clntmmdb_status_4 does for both its argument
// and its result. Like other XDR filters it encodes, decodes or frees according to x->x_op, so one
// function per type serves both directions.
bool_t i32(XDR* x, int32_t* v) { return xdr_int(x, v); }
bool_t u32(XDR* x, uint32_t* v) { return xdr_u_int(x, v); }

// The status word, then the arm of 2 or an error record.
template <typename R, typename Fn>
bool_t result(XDR* x, R* r, Fn&& ok) {
  // The status must be handled first because it selects the arm. Decoding fills it in here,
  // encoding expects the caller to have set it, and freeing leaves it as it was. Changing
  // r->status between decode and free would therefore release the wrong arm of the union.
  if (!xdr_int(x, &r->status)) return FALSE;
  // The callback gets the same stream and codes only the success arm. Every status other than
  // MMDB_OK, including values unknown to this client, is taken to be followed by an errinfo.
  if (r->status == MMDB_OK) return ok(x);
  return xdr_errinfo(x, &r->u.err);
}

// Codes one node's payload, which is held by pointer. The link to the next node is not touched
// here; that is the work of chain or optional_chain, which take this function as their row
// callback.
bool_t ss_node(XDR* x, ss_lst* n) { return optional(x, &n->ss, xdr_ss_t); }
bool_t vol_node(XDR* x, vol_lst* n) { return optional(x, &n->vol, xdr_vol_t); }

// Version-4 result: status; 2 carries an optional chain, others nothing.
template <typename R, typename Node>
bool_t result4(XDR* x, R* r, bool_t (*row)(XDR*, Node*)) {
  if (!xdr_int(x, &r->status)) return FALSE;
  // Unlike result(), a failure here has no error record behind it, so the status is the whole
  // message and reading further would consume bytes that do not belong to it. r->list is left
  // untouched in this case, so look at the status before using the list.
  if (r->status != MMDB_OK) return TRUE;
  return optional_chain(x, &r->list, row);
}

template <typename Node, typename Row>
bool_t row_node(XDR* x, Node* n, bool_t (*code)(XDR*, Row*)) {
  return code(x, &n->rec);
}

// Version-4 nodes embed their record by value, so the row codec runs straight on n->rec, with no
// pointer to follow as in ss_node and vol_node.
bool_t ssv_node(XDR* x, ssvdb_list* n) { return xdr_ssvdb_t(x, &n->rec); }
bool_t voldb_node(XDR* x, voldb_list* n) { return xdr_voldb_t(x, &n->rec); }
bool_t ssi_node(XDR* x, ssidb_list* n) { return xdr_ssidb_t(x, &n->rec); }
bool_t loc_node(XDR* x, vollocdb_list* n) { return xdr_vollocdb_t(x, &n->rec); }

// Codes n consecutive int32_t values starting at w. The cast only changes signedness, so the bit
// patterns stay the same. Callers pass the address of a first member together with a count that
// reaches into the members after it, so those members must stay adjacent, 32 bits wide and in wire
// order. Inserting or moving a field in such a struct changes the protocol without any compile
// error.
bool_t i32_words(XDR* x, int32_t* w, u_int n) { return cbx::words(x, reinterpret_cast<uint32_t*>(w), n); }

}  // namespace

extern "C" {

CBX_EXPORT bool_t xdr_ssoff_t(XDR* x, ssoff_t* p) { return i32(x, p); }
// The length limit of ~0u is the largest u_int, so this codec sets no practical bound of its own
// on the element count.
CBX_EXPORT bool_t xdr_times_t(XDR* x, times_t* p) { return array(x, &p->times_t_val, &p->times_t_len, ~0u, u32); }
CBX_EXPORT bool_t xdr_mmdb_status(XDR* x, mmdb_status* p) { return i32(x, p); }
CBX_EXPORT bool_t xdr_mmdbasm_action(XDR* x, mmdbasm_action* p) { return i32(x, p); }
CBX_EXPORT bool_t xdr_mmdbmanage_action(XDR* x, mmdbmanage_action* p) { return i32(x, p); }
CBX_EXPORT bool_t xdr_mmdb_range(XDR* x, mmdb_range* p) {
  return u32(x, &p->low) && u32(x, &p->high) && i32(x, &p->word);
}

// Starts from an existing first node, so a list coded this way has at least one. The result codecs
// go through optional_chain instead, because they hold a head pointer that may be null.
CBX_EXPORT bool_t xdr_ss_lst(XDR* x, ss_lst* p) { return cbx::chain(x, p, ss_node); }
CBX_EXPORT bool_t xdr_vol_lst(XDR* x, vol_lst* p) { return cbx::chain(x, p, vol_node); }

CBX_EXPORT bool_t xdr_ss_rslt(XDR* x, ss_rslt* r) {
  return result(x, r, [&](XDR* xx) { return optional_chain(xx, &r->u.sl, ss_node); });
}
CBX_EXPORT bool_t xdr_ssr_rslt(XDR* x, ssr_rslt* r) {
  return result(x, r, [&](XDR* xx) {
    // The continuation word follows the whole list on the wire. The && keeps that order and skips
    // the word if the list fails.
    return optional_chain(xx, &r->u.ok.sl, ss_node) && i32(xx, &r->u.ok.cont);
  });
}
CBX_EXPORT bool_t xdr_vol_rslt(XDR* x, vol_rslt* r) {
  return result(x, r, [&](XDR* xx) { return optional_chain(xx, &r->u.vl, vol_node); });
}
CBX_EXPORT bool_t xdr_volr_rslt(XDR* x, volr_rslt* r) {
  return result(x, r, [&](XDR* xx) {
    return optional_chain(xx, &r->u.ok.vl, vol_node) && i32(xx, &r->u.ok.word);
  });
}

CBX_EXPORT bool_t xdr_select_vol_info(XDR* x, select_vol_info* p) {
  // The operand order is the wire order, and && stops at the first field that fails. The range is
  // embedded, so it adds its three words in place, between w6 and the attributes.
  return str64(x, &p->name1) && str64(x, &p->name2) && i32(x, &p->w3) && i32(x, &p->w4) && str64(x, &p->pool) &&
         i32(x, &p->w6) && xdr_mmdb_range(x, &p->range) && xdr_attrlist_p(x, &p->attrs) && i32(x, &p->w9) &&
         i32(x, &p->w10);
}
CBX_EXPORT bool_t xdr_ss_varying(XDR* x, ss_varying* p) {
  return str64(x, &p->name) && xdr_attrlist_p(x, &p->attrs) &&
         array(x, &p->clones.clones_val, &p->clones.clones_len, ~0u, xdr_ssclone_t);
}
CBX_EXPORT bool_t xdr_vol_varying(XDR* x, vol_varying* p) {
  // Iterates by reference because decoding has to store each new pointer back into the array; a
  // copy of the pointer would lose the string.
  for (char*& s : p->s)
    if (!str64(x, &s)) return FALSE;
  return xdr_ssids_t(x, &p->ssids);
}

CBX_EXPORT bool_t xdr_MMDB_UPDATE_SS_args(XDR* x, MMDB_UPDATE_SS_args* p) { return ref(x, &p->ss, xdr_ss_t); }
CBX_EXPORT bool_t xdr_MMDB_DELETE_SS_args(XDR* x, MMDB_DELETE_SS_args* p) { return i32_words(x, &p->ssid, 2); }
CBX_EXPORT bool_t xdr_MMDB_FETCHSS_ID_args(XDR* x, MMDB_FETCHSS_ID_args* p) {
  return xdr_ssids_t(x, &p->ids) && i32(x, &p->vols);
}
CBX_EXPORT bool_t xdr_MMDB_FETCHSS_NAME_args(XDR* x, MMDB_FETCHSS_NAME_args* p) {
  // Words and strings alternate here, so the fields are coded one at a time; i32_words suits only
  // an unbroken run of words.
  return i32(x, &p->mode) && str64(x, &p->client) && str64(x, &p->name) && xdr_attrlist_p(x, &p->attrs) &&
         i32(x, &p->time) && i32(x, &p->level) && i32(x, &p->vols);
}
CBX_EXPORT bool_t xdr_MMDB_FETCHSS_TIME_args(XDR* x, MMDB_FETCHSS_TIME_args* p) {
  return str64(x, &p->client) && xdr_times_t(x, &p->times) && i32(x, &p->vols);
}
CBX_EXPORT bool_t xdr_MMDB_ENUMSS_NAME_args(XDR* x, MMDB_ENUMSS_NAME_args* p) {
  return str64(x, &p->client) && str64(x, &p->name);
}
CBX_EXPORT bool_t xdr_MMDB_UPDATE_VOLUME_args(XDR* x, MMDB_UPDATE_VOLUME_args* p) {
  return ref(x, &p->vol, xdr_vol_t);
}
CBX_EXPORT bool_t xdr_MMDB_DELETE_VOLUME_args(XDR* x, MMDB_DELETE_VOLUME_args* p) {
  return i32_words(x, &p->volid, 2);
}
CBX_EXPORT bool_t xdr_MMDB_FETCHVOL_FAMILY_args(XDR* x, MMDB_FETCHVOL_FAMILY_args* p) {
  // Three words starting at mask: mask, value and ssids, the order in which
  // clntmmdb_fetchvol_family_5 fills them.
  return str64(x, &p->family) && str64(x, &p->type) && i32_words(x, &p->mask, 3);
}
CBX_EXPORT bool_t xdr_MMDB_FETCHVOL_ID_args(XDR* x, MMDB_FETCHVOL_ID_args* p) { return i32_words(x, &p->volid, 2); }
CBX_EXPORT bool_t xdr_MMDB_FETCHVOL_NAME_args(XDR* x, MMDB_FETCHVOL_NAME_args* p) {
  return str64(x, &p->name) && i32(x, &p->ssids);
}
CBX_EXPORT bool_t xdr_MMDB_ASM_DATA_args(XDR* x, MMDB_ASM_DATA_args* p) {
  // The text goes through cbx_xdr_string directly because str64 would hold it to 64; ~0u leaves
  // the length practically unbounded.
  return i32(x, &p->action) && cbx_xdr_string(x, &p->text, ~0u);
}
CBX_EXPORT bool_t xdr_MMDB_FETCHVOL_POOL_args(XDR* x, MMDB_FETCHVOL_POOL_args* p) {
  // The run of three is w1, w2 and ssids, so ssids is sent even though it is not named here.
  return str64(x, &p->pool) && i32_words(x, &p->w1, 3);
}
CBX_EXPORT bool_t xdr_MMDB_FETCHVOL_BARCODE_args(XDR* x, MMDB_FETCHVOL_BARCODE_args* p) {
  return str64(x, &p->barcode) && i32(x, &p->ssids);
}
CBX_EXPORT bool_t xdr_MMDB_FETCHVOL_LOCATION_args(XDR* x, MMDB_FETCHVOL_LOCATION_args* p) {
  return str64(x, &p->location) && ref(x, &p->range, xdr_mmdb_range) && i32(x, &p->ssids);
}
CBX_EXPORT bool_t xdr_MMDB_SELECT_VOL_args(XDR* x, MMDB_SELECT_VOL_args* p) {
  return optional(x, &p->info, xdr_select_vol_info) && i32(x, &p->ssids);
}
CBX_EXPORT bool_t xdr_MMDB_FETCHSS_RANGE_args(XDR* x, MMDB_FETCHSS_RANGE_args* p) {
  // There are two separate attribute lists, with the range and level between them, so their
  // positions must not be swapped. The range is held by pointer here and goes through optional,
  // whereas select_vol_info embeds its own.
  return str64(x, &p->client) && str64(x, &p->name) && xdr_attrlist_p(x, &p->attrs) &&
         optional(x, &p->range, xdr_mmdb_range) && i32(x, &p->level) && xdr_attrlist_p(x, &p->attrs2) &&
         i32(x, &p->word) && i32(x, &p->vols);
}
CBX_EXPORT bool_t xdr_MMDB_NEW_SS_args(XDR* x, MMDB_NEW_SS_args* p) { return i32_words(x, &p->w1, 2); }
CBX_EXPORT bool_t xdr_MMDB_MANAGE_args(XDR* x, MMDB_MANAGE_args* p) { return i32_words(x, &p->action, 2); }

// Version 4.
CBX_EXPORT bool_t xdr_rid_op(XDR* x, char* p) { return xdr_opaque(x, p, 12); }
// A fixed-size row: 4 bytes of volid, three 64-byte names, 14 words and a 12-byte trailer, 4 + 192
// + 56 + 12 = 264 bytes on the wire. The names are opaque, so all 64 bytes travel whatever the
// text length, and decoding adds no terminator. Code that reads them as C strings has to bound the
// read at 64.
CBX_EXPORT bool_t xdr_voldb_t(XDR* x, voldb_t* p) {
  return i32(x, &p->volid) && xdr_opaque(x, p->name, 64) && xdr_opaque(x, p->family, 64) &&
         xdr_opaque(x, p->type, 64) && i32_words(x, &p->w196, 14) && xdr_opaque(x, p->trailer, 12);
}
// Six words and the 12-byte trailer make 36 bytes. The words are converted to XDR byte order,
// while the trailer is copied byte for byte.
CBX_EXPORT bool_t xdr_ssvdb_t(XDR* x, ssvdb_t* p) { return i32_words(x, &p->ssid, 6) && xdr_opaque(x, p->trailer, 12); }
CBX_EXPORT bool_t xdr_ssidb_t(XDR* x, ssidb_t* p) {
  // Fixed size again: 64 + 64 + 28 + 12 = 168 bytes, with savetime as the first of the seven
  // words.
  return xdr_opaque(x, p->client, 64) && xdr_opaque(x, p->name, 64) && i32_words(x, &p->savetime, 7) &&
         xdr_opaque(x, p->trailer, 12);
}
CBX_EXPORT bool_t xdr_vollocdb_t(XDR* x, vollocdb_t* p) {
  // Both words come before the location bytes.
  if (!i32(x, &p->word) || !i32(x, &p->volid)) return FALSE;
  for (char& c : p->location) {
    // Each location character travels as a full 4-byte integer, not as packed opaque data, so the
    // array takes four times its size on the wire. Going through unsigned char prevents sign
    // extension: byte 0xE9 is sent as 233, not -23. Replacing the loop with xdr_opaque would break
    // the format.
    int32_t v = static_cast<unsigned char>(c);
    if (!xdr_int(x, &v)) return FALSE;
    // When decoding, this stores the received value, keeping only its low 8 bits, so 321 would
    // become 65. When encoding or freeing, v is unchanged and the same byte is written back.
    c = static_cast<char>(v);
  }
  return TRUE;
}
CBX_EXPORT bool_t xdr_ssvdb_list(XDR* x, ssvdb_list* p) { return cbx::chain(x, p, ssv_node); }
CBX_EXPORT bool_t xdr_voldb_list(XDR* x, voldb_list* p) { return cbx::chain(x, p, voldb_node); }
CBX_EXPORT bool_t xdr_ssidb_list(XDR* x, ssidb_list* p) { return cbx::chain(x, p, ssi_node); }
CBX_EXPORT bool_t xdr_vollocdb_list(XDR* x, vollocdb_list* p) { return cbx::chain(x, p, loc_node); }
// Pairs the result with its row codec; result4 deduces the node type from the callback, so the
// callback must match the type of r->list.
CBX_EXPORT bool_t xdr_ssv_result(XDR* x, ssv_result* r) { return result4(x, r, ssv_node); }
CBX_EXPORT bool_t xdr_vol_result(XDR* x, vol_result* r) { return result4(x, r, voldb_node); }
CBX_EXPORT bool_t xdr_ssi_result(XDR* x, ssi_result* r) { return result4(x, r, ssi_node); }
CBX_EXPORT bool_t xdr_vollocdb_result(XDR* x, vollocdb_result* r) { return result4(x, r, loc_node); }
CBX_EXPORT bool_t xdr_mmdb_rtype(XDR* x, mmdb_rtype* p) { return i32(x, p); }
CBX_EXPORT bool_t xdr_mmdb_rec(XDR* x, mmdb_rec* p) {
  // The type word is the union discriminator, so it is coded before the switch reads it. When
  // encoding or freeing, it must already match the member in use. A record of type 2, for example,
  // takes 4 + 36 = 40 bytes.
  if (!xdr_mmdb_rtype(x, &p->type)) return FALSE;
  switch (p->type) {
    // Type 0 has no body; the type word is the whole record.
    case 0: return TRUE;
    case 1: return xdr_voldb_t(x, &p->u.vol);
    case 2: return xdr_ssvdb_t(x, &p->u.ssv);
    case 3: return xdr_ssidb_t(x, &p->u.ssi);
    case 4: return xdr_vollocdb_t(x, &p->u.loc);
    // Types 5 and 6 hold pointers to the vol_t and ss_t structures used by version 5, while types
    // 1 to 4 embed their rows. A decoded record of these two types may own memory and needs a pass
    // with XDR_FREE.
    case 5: return optional(x, &p->u.volp, xdr_vol_t);
    case 6: return optional(x, &p->u.ssp, xdr_ss_t);
    // An unknown type fails the codec, since the length of its body cannot be known. When
    // encoding, the type word has already been written by then, so the stream holds a partial
    // record.
    default: return FALSE;
  }
}
CBX_EXPORT bool_t xdr_MMDB_FETCH_SSV_args(XDR* x, MMDB_FETCH_SSV_args* p) { return i32_words(x, &p->ssid, 2); }
CBX_EXPORT bool_t xdr_MMDB_FETCH_VOL_args(XDR* x, MMDB_FETCH_VOL_args* p) {
  return i32(x, &p->volid) && str64(x, &p->family) && str64(x, &p->type) && str64(x, &p->name);
}
CBX_EXPORT bool_t xdr_MMDB_FETCH_SSI_args(XDR* x, MMDB_FETCH_SSI_args* p) {
  // The two words are low and high, which must stay next to each other in the struct.
  return str64(x, &p->client) && str64(x, &p->name) && i32_words(x, &p->low, 2);
}
CBX_EXPORT bool_t xdr_MMDB_FETCH_LOCATION_args(XDR* x, MMDB_FETCH_LOCATION_args* p) {
  return str64(x, &p->location) && i32(x, &p->word);
}
CBX_EXPORT bool_t xdr_MMDB_ADD_SSV_args(XDR* x, MMDB_ADD_SSV_args* p) { return ref(x, &p->row, xdr_ssvdb_t); }
CBX_EXPORT bool_t xdr_MMDB_UPDATE_SSV_args(XDR* x, MMDB_UPDATE_SSV_args* p) { return ref(x, &p->row, xdr_ssvdb_t); }
CBX_EXPORT bool_t xdr_MMDB_ADD_VOL_args(XDR* x, MMDB_ADD_VOL_args* p) { return ref(x, &p->row, xdr_voldb_t); }
CBX_EXPORT bool_t xdr_MMDB_UPDATE_VOL_args(XDR* x, MMDB_UPDATE_VOL_args* p) { return ref(x, &p->row, xdr_voldb_t); }
CBX_EXPORT bool_t xdr_MMDB_ADD_SSI_args(XDR* x, MMDB_ADD_SSI_args* p) { return ref(x, &p->row, xdr_ssidb_t); }
CBX_EXPORT bool_t xdr_MMDB_UPDATE_SSI_args(XDR* x, MMDB_UPDATE_SSI_args* p) { return ref(x, &p->row, xdr_ssidb_t); }
CBX_EXPORT bool_t xdr_MMDB_UPDATE_LOCATION_args(XDR* x, MMDB_UPDATE_LOCATION_args* p) {
  return ref(x, &p->row, xdr_vollocdb_t);
}
CBX_EXPORT bool_t xdr_MMDB_DELETE_SSV_args(XDR* x, MMDB_DELETE_SSV_args* p) { return i32_words(x, &p->w1, 2); }
CBX_EXPORT bool_t xdr_MMDB_DELETE_SSI_args(XDR* x, MMDB_DELETE_SSI_args* p) { return i32_words(x, &p->w1, 2); }
CBX_EXPORT bool_t xdr_MMDB_DELETE_LOCATION_args(XDR* x, MMDB_DELETE_LOCATION_args* p) {
  return str64(x, &p->location) && i32(x, &p->word);
}

// Version-5 stubs.
CBX_EXPORT int32_t clntmmdb_null_5(CLIENT* clnt) {
  return cbx::call_void(clnt, MMDBPROC_NULL, cbx::xp(cbx::void_codec), nullptr);
}
// This is the pattern for most stubs: pack the parameters into an argument struct on the stack,
// then hand it to cbx::call with the procedure number and both codecs. The struct is filled by
// position, so the initializer order must match its members. It borrows the caller's pointers,
// which have to stay valid during the call. The reply goes into the caller's res.
CBX_EXPORT errinfo* clntmmdb_update_ss_5(ss_t* ss, CLIENT* clnt, errinfo* res) {
  MMDB_UPDATE_SS_args a{ss};
  return cbx::call(clnt, MMDBPROC_UPDATE_SS, xdr_MMDB_UPDATE_SS_args, &a, xdr_errinfo, res);
}
CBX_EXPORT errinfo* clntmmdb_delete_ss_5(int32_t ssid, int32_t recword, CLIENT* clnt, errinfo* res) {
  MMDB_DELETE_SS_args a{ssid, recword};
  return cbx::call(clnt, MMDBPROC_DELETE_SS, xdr_MMDB_DELETE_SS_args, &a, xdr_errinfo, res);
}
CBX_EXPORT ss_rslt* clntmmdb_fetchss_id_5(u_int count, ssid_t* ids, int32_t vols, CLIENT* clnt, ss_rslt* res) {
  // The inner braces fill the counted array, length first and then the pointer. count must not
  // exceed the elements at ids, because the codec walks that many.
  MMDB_FETCHSS_ID_args a{{count, ids}, vols};
  return cbx::call(clnt, MMDBPROC_FETCHSS_ID, xdr_MMDB_FETCHSS_ID_args, &a, xdr_ss_rslt, res);
}
CBX_EXPORT ss_rslt* clntmmdb_fetchss_name_5(int32_t mode, char* client, char* name, attrlist attrs, int32_t time,
                                            int32_t level, int32_t vols, CLIENT* clnt, ss_rslt* res) {
  // Several neighbouring members share the type int32_t, so swapping two of them here would
  // compile and still send a wrong request.
  MMDB_FETCHSS_NAME_args a{mode, client, name, attrs, time, level, vols};
  return cbx::call(clnt, MMDBPROC_FETCHSS_NAME, xdr_MMDB_FETCHSS_NAME_args, &a, xdr_ss_rslt, res);
}
CBX_EXPORT ss_rslt* clntmmdb_fetchss_time_5(char* client, u_int count, uint32_t* times, int32_t vols, CLIENT* clnt,
                                            ss_rslt* res) {
  MMDB_FETCHSS_TIME_args a{client, {count, times}, vols};
  return cbx::call(clnt, MMDBPROC_FETCHSS_TIME, xdr_MMDB_FETCHSS_TIME_args, &a, xdr_ss_rslt, res);
}
CBX_EXPORT ss_rslt* clntmmdb_fetchss_prev_5(ssid_t ssid, CLIENT* clnt, ss_rslt* res) {
  // A lone argument needs no wrapper struct; the address of the by-value parameter is passed with
  // the codec of its own type.
  return cbx::call(clnt, MMDBPROC_FETCHSS_PREV, xdr_ssid_t, &ssid, xdr_ss_rslt, res);
}
CBX_EXPORT ss_rslt* clntmmdb_enumss_name_5(char* client, char* name, CLIENT* clnt, ss_rslt* res) {
  MMDB_ENUMSS_NAME_args a{client, name};
  return cbx::call(clnt, MMDBPROC_ENUMSS_NAME, xdr_MMDB_ENUMSS_NAME_args, &a, xdr_ss_rslt, res);
}
CBX_EXPORT vol_rslt* clntmmdb_new_volume_5(volid_t volid, CLIENT* clnt, vol_rslt* res) {
  return cbx::call(clnt, MMDBPROC_NEW_VOLUME, xdr_volid_t, &volid, xdr_vol_rslt, res);
}
CBX_EXPORT errinfo* clntmmdb_update_volume_5(vol_t* vol, CLIENT* clnt, errinfo* res) {
  MMDB_UPDATE_VOLUME_args a{vol};
  return cbx::call(clnt, MMDBPROC_UPDATE_VOLUME, xdr_MMDB_UPDATE_VOLUME_args, &a, xdr_errinfo, res);
}
CBX_EXPORT errinfo* clntmmdb_delete_volume_5(int32_t volid, int32_t recword, CLIENT* clnt, errinfo* res) {
  MMDB_DELETE_VOLUME_args a{volid, recword};
  return cbx::call(clnt, MMDBPROC_DELETE_VOLUME, xdr_MMDB_DELETE_VOLUME_args, &a, xdr_errinfo, res);
}
CBX_EXPORT vol_rslt* clntmmdb_fetchvol_family_5(char* family, char* type, int32_t mask, int32_t value, int32_t ssids,
                                                CLIENT* clnt, vol_rslt* res) {
  MMDB_FETCHVOL_FAMILY_args a{family, type, mask, value, ssids};
  return cbx::call(clnt, MMDBPROC_FETCHVOL_FAMILY, xdr_MMDB_FETCHVOL_FAMILY_args, &a, xdr_vol_rslt, res);
}
CBX_EXPORT vol_rslt* clntmmdb_fetchvol_id_5(int32_t volid, int32_t ssids, CLIENT* clnt, vol_rslt* res) {
  MMDB_FETCHVOL_ID_args a{volid, ssids};
  return cbx::call(clnt, MMDBPROC_FETCHVOL_ID, xdr_MMDB_FETCHVOL_ID_args, &a, xdr_vol_rslt, res);
}
CBX_EXPORT vol_rslt* clntmmdb_fetchvol_name_5(char* name, int32_t ssids, CLIENT* clnt, vol_rslt* res) {
  MMDB_FETCHVOL_NAME_args a{name, ssids};
  return cbx::call(clnt, MMDBPROC_FETCHVOL_NAME, xdr_MMDB_FETCHVOL_NAME_args, &a, xdr_vol_rslt, res);
}
CBX_EXPORT errinfo* clntmmdb_asm_data_5(int32_t action, char* text, CLIENT* clnt, errinfo* res) {
  MMDB_ASM_DATA_args a{action, text};
  return cbx::call(clnt, MMDBPROC_ASM_DATA, xdr_MMDB_ASM_DATA_args, &a, xdr_errinfo, res);
}
CBX_EXPORT vol_rslt* clntmmdb_fetchvol_pool_5(char* pool, int32_t w1, int32_t w2, int32_t ssids, CLIENT* clnt,
                                              vol_rslt* res) {
  MMDB_FETCHVOL_POOL_args a{pool, w1, w2, ssids};
  return cbx::call(clnt, MMDBPROC_FETCHVOL_POOL, xdr_MMDB_FETCHVOL_POOL_args, &a, xdr_vol_rslt, res);
}
CBX_EXPORT vol_rslt* clntmmdb_fetchvol_barcode_5(char* barcode, int32_t ssids, CLIENT* clnt, vol_rslt* res) {
  MMDB_FETCHVOL_BARCODE_args a{barcode, ssids};
  return cbx::call(clnt, MMDBPROC_FETCHVOL_BARCODE, xdr_MMDB_FETCHVOL_BARCODE_args, &a, xdr_vol_rslt, res);
}
CBX_EXPORT vol_rslt* clntmmdb_fetchvol_location_5(char* location, mmdb_range* range, int32_t ssids, CLIENT* clnt,
                                                  vol_rslt* res) {
  MMDB_FETCHVOL_LOCATION_args a{location, range, ssids};
  return cbx::call(clnt, MMDBPROC_FETCHVOL_LOCATION, xdr_MMDB_FETCHVOL_LOCATION_args, &a, xdr_vol_rslt, res);
}
CBX_EXPORT vol_rslt* clntmmdb_enum_all_locations_5(CLIENT* clnt, vol_rslt* res) {
  // The template arguments are spelled out because nullptr gives the compiler no argument type to
  // deduce. The request has no body.
  return cbx::call<void, vol_rslt>(clnt, MMDBPROC_ENUM_ALL_LOCATIONS, cbx::void_codec, nullptr, xdr_vol_rslt, res);
}
CBX_EXPORT volr_rslt* clntmmdb_select_vol_5(select_vol_info* info, int32_t ssids, CLIENT* clnt, volr_rslt* res) {
  MMDB_SELECT_VOL_args a{info, ssids};
  // The reply type is volr_rslt, which adds a word after the volume list, so xdr_vol_rslt cannot
  // stand in for this codec.
  return cbx::call(clnt, MMDBPROC_SELECT_VOL, xdr_MMDB_SELECT_VOL_args, &a, xdr_volr_rslt, res);
}
CBX_EXPORT ssr_rslt* clntmmdb_fetchss_range_5(char* client, char* name, attrlist attrs, mmdb_range* range,
                                              int32_t level, attrlist attrs2, int32_t word, int32_t vols,
                                              CLIENT* clnt, ssr_rslt* res) {
  MMDB_FETCHSS_RANGE_args a{client, name, attrs, range, level, attrs2, word, vols};
  return cbx::call(clnt, MMDBPROC_FETCHSS_RANGE, xdr_MMDB_FETCHSS_RANGE_args, &a, xdr_ssr_rslt, res);
}
CBX_EXPORT ss_rslt* clntmmdb_new_ss_5(int32_t w1, int32_t w2, CLIENT* clnt, ss_rslt* res) {
  MMDB_NEW_SS_args a{w1, w2};
  return cbx::call(clnt, MMDBPROC_NEW_SS, xdr_MMDB_NEW_SS_args, &a, xdr_ss_rslt, res);
}
CBX_EXPORT errinfo* clntmmdb_manage_5(int32_t action, int32_t word, CLIENT* clnt, errinfo* res) {
  MMDB_MANAGE_args a{action, word};
  return cbx::call(clnt, MMDBPROC_MANAGE, xdr_MMDB_MANAGE_args, &a, xdr_errinfo, res);
}

// Version-4 stubs.
CBX_EXPORT int32_t clntmmdb_null_4(CLIENT* clnt) { return clntmmdb_null_5(clnt); }
// The version-4 stubs pass only a procedure number; the protocol version belongs to the CLIENT
// handle, so clnt has to be one created for version 4. Failures show up as a bare status in the
// result, with no errinfo to read.
CBX_EXPORT ssv_result* clntmmdb_fetch_ssv_4(int32_t ssid, int32_t volid, CLIENT* clnt, ssv_result* res) {
  MMDB_FETCH_SSV_args a{ssid, volid};
  return cbx::call(clnt, MMDBPROC_FETCH_SSV_4, xdr_MMDB_FETCH_SSV_args, &a, xdr_ssv_result, res);
}
CBX_EXPORT vol_result* clntmmdb_fetch_vol_4(int32_t volid, char* family, char* type, char* name, CLIENT* clnt,
                                            vol_result* res) {
  MMDB_FETCH_VOL_args a{volid, family, type, name};
  return cbx::call(clnt, MMDBPROC_FETCH_VOL_4, xdr_MMDB_FETCH_VOL_args, &a, xdr_vol_result, res);
}
CBX_EXPORT ssi_result* clntmmdb_fetch_ssi_4(char* client, char* name, int32_t low, int32_t high, CLIENT* clnt,
                                            ssi_result* res) {
  // Text filters come first and the low and high bounds last, matching the codec, which sends both
  // bounds as one run.
  MMDB_FETCH_SSI_args a{client, name, low, high};
  return cbx::call(clnt, MMDBPROC_FETCH_SSI_4, xdr_MMDB_FETCH_SSI_args, &a, xdr_ssi_result, res);
}
CBX_EXPORT int32_t* clntmmdb_status_4(int32_t arg, CLIENT* clnt, int32_t* res) {
  // Argument and reply are each a single plain word, so i32 serves as both codecs. The reply has
  // no list or error arm behind it.
  return cbx::call(clnt, MMDBPROC_STATUS_4, i32, &arg, i32, res);
}
CBX_EXPORT vollocdb_result* clntmmdb_fetch_location_4(char* location, int32_t word, CLIENT* clnt,
                                                      vollocdb_result* res) {
  MMDB_FETCH_LOCATION_args a{location, word};
  return cbx::call(clnt, MMDBPROC_FETCH_LOCATION_4, xdr_MMDB_FETCH_LOCATION_args, &a, xdr_vollocdb_result, res);
}

}  // extern "C"
