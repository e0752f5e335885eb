// Inner operations of dlsqlrt beside the installed sqlrt/asf.h, for the
// library's own sources and its tests: not exported, not installed. The
// installed header comes first.
#pragma once

#include_next "sqlrt/asf.h"

#ifdef __cplusplus
extern "C" {
#endif

// Layer operations offered to the services, the drivers and the
// connection code; -1 on failure unless said otherwise.
int32_t asf_set_status(asfctx_t* ctx, int32_t code, int32_t oserr);
char* asf_copy_text(int32_t allockind, const char* text);
asf_assoc_t* asf_create_assoc(asfctx_t* ctx, int32_t kind, char* status);
int32_t asf_destroy_assoc(asf_assoc_t* a);
asf_assoc_t* asf_assoc_of(void* ascid);            // null unless the first tag holds
asf_assoc_t* asf_assoc_of_record(asf_record_t* r);
int32_t asf_assoc_kind(asf_assoc_t* a, char** status);
asf_global_t* asf_global(void);
int32_t asf_buf_put(asf_assoc_t* a, int32_t flags, rscbufctl* b);
int32_t asf_buf_take(asf_assoc_t* a, int32_t flags, rscbufctl** b);
void asf_buf_reset(rscbufctl* b);
int32_t asf_area_prepare(asfctx_t* ctx, int32_t reuse, const char* label1, const char* label2);
int32_t asf_area_free(asf_assoc_t* a);
int32_t asf_tprec_alloc(asfctx_t* ctx);
int32_t asf_tprec_free(asf_assoc_t* a);
int32_t asf_tprec_share(asf_assoc_t* src, asf_assoc_t* dst);
void* asf_sigcatch(void* handler);

// The state rule: the new state for a service in a state, and whether the
// service is admitted (1) or refused (0); -1 for an unchecked service.
int32_t asf_state_rule(int32_t service, int32_t state, int32_t* newstate);
// Slot group of a service, or -1 for none.
int32_t asf_slot_group(int32_t service);
// Close and unlink an association with a release request.
int32_t asf_close_unlink(asfctx_t* ctx, asf_assoc_t* a, asfreq_t* relreq);
// Inserts a record at the front of a list under a lock.
int32_t asf_list_insert(os_mutex_t lock, asf_record_t** head, int32_t* count, asf_record_t* r);

// Replaces the function and completion of a service (the services and
// drivers register themselves here; tests install stand-ins). Returns the
// previous pair through the out pointers when they are given.
int32_t asf_set_service(int32_t service, asf_service_fn fn, asf_complete_fn done,
                        asf_service_fn* oldfn, asf_complete_fn* olddone);

#ifdef __cplusplus
}  // extern "C"
#endif
