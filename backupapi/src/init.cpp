// Session start: the options of a new session, identification of the
// calling application by its owner name, and authentication with the
// storage server through credentials of the flavour 30013.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>

#include "cbbsa.h"
#include "callnet/xdrfr.h"
#include "hostbase/catalog.h"
#include "hostbase/killevent.h"
#include "hostbase/sysdesc.h"
#include "qev/vrdnauth.h"
#include "retry.h"

namespace {

// The application key of the database's backup tool has no built-in value:
// it is read from the owner-only file this setting names (64 hex digits).
const char* const KEY_SETTING = "XBSA_APP_KEYFILE";
constexpr int32_t DALTRIX_APPLICATION = 10000;

// Has static storage because the session keeps a pointer to it in application_credential; the
// buffer is shared by all sessions of the process.
unsigned char g_key[VRDN_KEYLEN];

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Two digits make one byte, the high one first: "4f" is 4 * 16 + 15 = 79. The bytes are collected
// in a local buffer, so key is written only when the whole text is valid.
int32_t cbbsa_parse_application_key(const char* text, size_t n, unsigned char* key) {
  // 64 hex digits, then nothing but line ends.
  if (!text || n < 2 * VRDN_KEYLEN) return -1;
  for (size_t i = 2 * VRDN_KEYLEN; i < n; ++i)
    if (text[i] != '\n' && text[i] != '\r') return -1;
  unsigned char out[VRDN_KEYLEN];
  for (int i = 0; i < VRDN_KEYLEN; ++i) {
    const int hi = hexval(text[2 * i]), lo = hexval(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // explicit_bzero is used because a plain memset of a buffer that is about to go out of scope
      // may be optimised away.
      explicit_bzero(out, sizeof out);
      return -1;
    }
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  memcpy(key, out, sizeof out);
  explicit_bzero(out, sizeof out);
  return 0;
}

// Returns 0 with the key filled in, or -1 when the setting is absent or empty, or the file fails a
// test or does not parse.
int32_t cbbsa_read_application_key(unsigned char* key) {
  const char* path = getenv(KEY_SETTING);
  if (!path || !*path) return -1;
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, and O_CLOEXEC
  // keeps the descriptor from programs started later.
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  char buf[130] = {};
  ssize_t n = -1;
  // The tests use the open descriptor, so they concern the very file that is read. It must be a
  // regular file of the effective user with no group or other permissions: mode 0600 passes, 0640
  // does not.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0)
    n = read(fd, buf, sizeof buf - 1);
  close(fd);
  const int32_t rc = n > 0 ? cbbsa_parse_application_key(buf, static_cast<size_t>(n), key) : -1;
  explicit_bzero(buf, sizeof buf);
  return rc;
}

bool cbbsa::RetryBudget::another(BSA_Handle h, uint32_t seconds, int32_t number) {
  char text[64];
  // The budget is counted in milliseconds, so 5 seconds are charged as 5000; widening first keeps
  // the product from overflowing 32 bits. A null answer means another attempt is allowed,
  // otherwise the text says why not.
  const char* why = bound_.account(uint64_t{seconds} * 1000, text, sizeof text);
  if (!why) return true;
  _cbbsa_message(h, CBBSA_RC_NETWORK_ERROR, CBBSA_LONG, ERR_SEVERITY(number), ERR_CODE(number), why);
  return false;
}

// Returns 0 when there is no error, else CBBSA_RC_NETWORK_RETRY or CBBSA_RC_NETWORK_ERROR, and
// reports either one.
int32_t _cbbsa_is_retryable_error(BSA_Handle h, const errinfo* e, uint32_t seconds, int32_t allowed) {
  if (!e) return 0;
  const int32_t n = e->number;
  const int32_t sev = ERR_SEVERITY(n), code = ERR_CODE(n);
  // A refused credential (an RPC authentication error) is no busy server:
  // asking again gets the same answer.
  const bool refused = ERR_TYPE(n) == 2 && code == RPC_AUTHERROR;
  const bool retry =
      allowed == 1 && !refused && (sev == 3 || n == -13 || (ERR_TYPE(n) == 2 && (code == 8 || sev == 4)));
  const int32_t rc = retry ? CBBSA_RC_NETWORK_RETRY : CBBSA_RC_NETWORK_ERROR;
  _cbbsa_message(h, rc, CBBSA_LONG, sev, code, e->text ? e->text : "");
  // The wait happens here, so a caller that receives CBBSA_RC_NETWORK_RETRY can repeat its call at
  // once.
  if (retry) delay(seconds * 1000);
  return rc;
}

int32_t _cbbsa_open_options_session(BSA_Handle h, cbbsa_options_t* rec, char** vector) {
  return cbbsa::framed(h, ID__cbbsa_open_options_session, rec, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_cbbsa_options_t(h, rec)) return rc;
    char* host = getlocalhost();
    _cbbsa_replace_char_pointer(&rec->client, host ? host : "");
    // Copied before the resource file and the caller's options are applied, so it starts out as
    // the local host.
    _cbbsa_replace_char_pointer(&rec->save_client, rec->client);
    // Neither step can keep the session from starting.
    _cbbsa_get_client_attributes(h, rec);
    _cbbsa_read_resource_file(h, rec);
    int32_t rc = _cbbsa_set_options(h, rec, vector);
    // Done before rc is examined, so the message file is opened even when the options were bad.
    // Failing to open it only switches debugging off.
    if (_cbbsa_open_message_file(h, rec) == BSA_RC_ABORT_SYSTEM_ERROR) rec->debug_level = 0;
    if (rc != 0) {
      if (rc == CBBSA_RC_BAD_PARAMETER) _cbbsa_message(h, BSA_RC_ABORT_SYSTEM_ERROR, CBBSA_SHORT);
      _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
      return rc;
    }
    // The local host stands in only for a server that was not set at all. An empty name is not
    // replaced and fails the next test.
    if (!rec->server) _cbbsa_replace_char_pointer(&rec->server, host ? host : "");
    if (!rec->server || !rec->server[0]) {
      _cbbsa_message(h, BSA_RC_ABORT_SYSTEM_ERROR, CBBSA_LONG, "server not found");
      return BSA_RC_ABORT_SYSTEM_ERROR;
    }
    return 0;
  });
}

int32_t _cbbsa_identify_session(BSA_Handle h, ObjectOwner* owner) {
  return cbbsa::framed(h, ID__cbbsa_identify_session, owner, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_objectowner(h, owner)) return rc;
    cbbsa_session_t* s = cbbsa::sess(h);
    // Cleared first so that a failed identification leaves no application id or credential from an
    // earlier one.
    s->application_id = -1;
    s->application_credential = nullptr;
    s->index.name_space = -1;
    // Both conditions are needed: with the right owner but no usable key file, the session still
    // ends in BSA_RC_AUTHENTICATION_FAILURE.
    if (vdstrcmp(owner->bsaObjectOwner, "DALTRIX") == 0 && cbbsa_read_application_key(g_key) == 0) {
      s->application_id = DALTRIX_APPLICATION;
      s->application_credential = g_key;
      s->index.name_space = 13;
    }
    if (s->application_id == -1) {
      _cbbsa_message(h, BSA_RC_AUTHENTICATION_FAILURE, CBBSA_LONG, owner->appObjectOwner, owner->bsaObjectOwner);
      return BSA_RC_AUTHENTICATION_FAILURE;
    }
    return 0;
  });
}

int32_t _cbbsa_auth_session(BSA_Handle h, cbbsa_session_t* s) {
  return cbbsa::framed(h, ID__cbbsa_auth_session, s, [&]() -> int32_t {
    // Stays 0 on every early return; only the last step sets it to 1.
    s->authenticated = 0;
    const char* server = s->options.server;
    if (errinfo* e = vrdn_authinit(server, nullptr, s->application_id, s->application_credential)) {
      // With allowed 0 this only reports the error, without a wait or a retry.
      _cbbsa_is_retryable_error(h, e, 0, 0);
      return CBBSA_RC_NETWORK_ERROR;
    }
    if (!s->auth_parms) {
      s->auth_parms = static_cast<vrdnauth_parms*>(calloc(1, sizeof(vrdnauth_parms)));
      if (!s->auth_parms) return BSA_RC_ABORT_SYSTEM_ERROR;
    }
    // A record fresh from calloc has both pointers null and counts as unfilled; one from an
    // earlier authentication has to be cleared before it is reused.
    bool filled = s->auth_parms->next || s->auth_parms->user;
    if (cbbsa::with_retry(h, [&]() -> errinfo* {
          // A record that was never filled is not given to the free codec.
          if (filled) {
            vrdnauth_parms_clear(s->auth_parms);
            memset(s->auth_parms, 0, sizeof *s->auth_parms);
          }
          // Set before the call, so that a retry clears whatever a failed attempt left behind.
          filled = true;
          return vrdn_parms(server, nullptr, "cbxstat", nullptr, -1, nullptr, s->auth_parms);
        }) != 0)
      return CBBSA_RC_NETWORK_ERROR;
    ObjectOwner local{};
    if (_cbbsa_copy_objectowner(h, &local, &s->object_owner) != 0) {
      _cbbsa_message(h, BSA_RC_AUTHENTICATION_FAILURE, CBBSA_LONG, s->object_owner.appObjectOwner,
                     s->object_owner.bsaObjectOwner);
      return BSA_RC_AUTHENTICATION_FAILURE;
    }
    // The copy is made before the old name is freed, so if memory runs out auth_parms still holds
    // a valid user.
    char* user = strdup(local.bsaObjectOwner);
    if (!user) return BSA_RC_ABORT_SYSTEM_ERROR;
    free(s->auth_parms->user);
    s->auth_parms->user = user;
    if (cbbsa::with_retry(h, [&]() -> errinfo* {
          // Declared inside the lambda so that each attempt starts with null pointers and releases
          // only what it received itself.
          char* bytes = nullptr;
          uint32_t len = 0;
          vrdnsvc_parms* svc = nullptr;
          errinfo* e =
              vrdn_auth(server, nullptr, "cbxstat", nullptr, -1, nullptr, s->auth_parms, &bytes, &len, &svc);
          // The credential is not kept.
          if (bytes) {
            explicit_bzero(bytes, len);
            free(bytes);
          }
          if (svc) xdr_free_pointer(reinterpret_cast<xdrproc_t>(xdr_vrdnsvc_parms), svc);
          return e;
        }) != 0)
      return CBBSA_RC_NETWORK_ERROR;
    s->authenticated = 1;
    return 0;
  });
}
