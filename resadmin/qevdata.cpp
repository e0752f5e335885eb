// The library's process and thread records, value scrambling, the type
// cache, the agent registration handle, the credential keys and issock.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "callnet/clnt.h"
#include "hostbase/catalog.h"
#include "hostbase/dataarea.h"
#include "hostbase/output.h"
#include "qev_internal.h"

namespace {

// Keeps the process-wide and per-thread state that the QEV calls work from, and fills, reads and
// releases it. A data-area constructor makes a zeroed record and hands back its destructor; the
// process record is also remembered in g_proc, which get_qev_p returns first. The setters, the
// type lookup, the key loader and the agent calls then work on that one shared record, with no
// locking here. The agent handle is made on first use, cached in the record and released with it.
qev_p* g_proc = nullptr;

// Gives 0 to 15 for a hexadecimal digit in either case and -1 for other characters. Callers pass
// an unsigned char value, because tolower is undefined for negative values other than EOF.
int hexval(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = std::tolower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool parse_key(const char* hex, unsigned char* out) {
  for (int i = 0; i < VRDN_KEYLEN; ++i) {
    int hi = hexval(static_cast<unsigned char>(hex[2 * i]));
    // The second digit is read only after a valid first one, so a string that ends early is not
    // read past its terminator. The pair "4f" gives 4 and 15, stored as 79.
    int lo = hi < 0 ? -1 : hexval(static_cast<unsigned char>(hex[2 * i + 1]));
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  // One more digit directly after the key rejects it; text after a blank is not looked at.
  char end = hex[2 * VRDN_KEYLEN];
  return end == 0 || end == '\n' || end == '\r' || end == ' ' || end == '\t';
}

// Reads the key file into p; the message names the file, never its bytes.
errinfo* load_keys(qev_p* p, const char* path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and O_CLOEXEC
  // closes the descriptor on exec.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return err_setstr(ERRT_RPC, 7, "credential key file %s: %s", path, std::strerror(errno));
  struct stat st {};
  std::string text;
  errinfo* e = nullptr;
  // The checks use the open descriptor, so they concern the same file that is read below even if
  // the path is replaced meanwhile. Mode 0640 is refused, since 0640 & 077 leaves 040.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    e = err_setstr(ERRT_RPC, 7, "credential key file %s is not a regular file", path);
  } else if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    e = err_setstr(ERRT_RPC, 7, "credential key file %s must be owned by the user and not readable by others",
                   path);
  } else {
    char buf[512];
    // Reading ends once 4096 bytes are held; the block read at that point is dropped and the text
    // so far is parsed.
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < 4096) text.append(buf, static_cast<size_t>(n));
    if (n < 0) e = err_setstr(ERRT_RPC, 7, "credential key file %s: %s", path, std::strerror(errno));
  }
  close(fd);
  if (e != nullptr) return e;
  unsigned char ck[VRDN_KEYLEN], sk[VRDN_KEYLEN];
  bool got_c = false, got_s = false, bad = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    size_t b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos || line[b] == '#') continue;
    line = line.substr(b);
    auto take = [&](const char* word, unsigned char* key, bool* got) {
      size_t wl = std::strlen(word);
      // The word must be followed by a blank or the end of the line, so "clients" is not taken for
      // "client".
      if (line.compare(0, wl, word) != 0 || (line.size() > wl && line[wl] != ' ' && line[wl] != '\t')) return false;
      size_t h = line.find_first_not_of(" \t", wl);
      // The length test runs first, so parse_key has its full number of characters to look at.
      if (h == std::string::npos || line.size() - h < 2 * VRDN_KEYLEN || !parse_key(line.c_str() + h, key))
        bad = true;
      else
        *got = true;
      // True means the line was recognised, even if its key was malformed; the caller then does
      // not try the other word.
      return true;
    };
    if (!take("client", ck, &got_c) && !take("server", sk, &got_s)) bad = true;
  }
  // The volatile pointer keeps the compiler from dropping these writes to a string that is not
  // read again.
  volatile unsigned char* wipe = reinterpret_cast<volatile unsigned char*>(text.data());
  for (size_t i = 0; i < text.size(); ++i) wipe[i] = 0;
  // Both keys must be present before p is touched, so a failed load leaves the earlier keys in
  // place. If a word is repeated, its last line wins.
  if (bad || !got_c || !got_s) {
    std::memset(ck, 0, sizeof ck);
    std::memset(sk, 0, sizeof sk);
    return err_setstr(ERRT_RPC, 7, "credential key file %s: want a line \"client\" and a line \"server\", "
                                   "each with 64 hexadecimal digits", path);
  }
  std::memcpy(p->client_key, ck, VRDN_KEYLEN);
  std::memcpy(p->server_key, sk, VRDN_KEYLEN);
  std::memset(ck, 0, sizeof ck);
  std::memset(sk, 0, sizeof sk);
  p->client_key_set = p->server_key_set = 1;
  return nullptr;
}

}  // namespace

namespace qev {

errinfo* qev_err(int32_t code, int32_t msgno, const char* def, ...) {
  // def serves both as the fallback text for the catalog lookup and, when msgno is 0 or less, as
  // the format itself. A catalog text must therefore take the same arguments as def.
  const char* fmt = msgno > 0 ? vdcatgets(Catd, kCatSet, msgno, def) : def;
  va_list ap;
  va_start(ap, def);
  errinfo* e = err_vsetstr(ERRT_QEV, code, fmt, ap);
  va_end(ap);
  return e;
}

errinfo* rpc_err(int32_t code) { return err_set(ERRT_RPC, code); }
errinfo* nomem_err() { return err_set(ERRT_SYSTEM, 12); }

// The usable size can be larger than the size asked for, which lets the codecs reuse a block
// without a realloc. p must be null or come from malloc's family.
size_t block_room(const void* p) { return malloc_usable_size(const_cast<void*>(p)); }

void destroy_client(CLIENT* c) {
  if (c == nullptr) return;
  // The credentials are reached through the handle, so they are destroyed before it.
  if (c->cl_auth != nullptr) {
    AUTH_DESTROY(c->cl_auth);
    c->cl_auth = nullptr;
  }
  CLNT_DESTROY(c);
}

}  // namespace qev

extern "C" {

QEV_EXPORT void* qev_p_init(dataarea_dtor* slot) {
  auto* p = static_cast<qev_p*>(xcalloc(1, sizeof(qev_p)));
  if (slot != nullptr) *slot = qev_p_clean;
  p->application = 0;
  // Set before the keys are loaded, so get_qev_p finds this record from here on.
  g_proc = p;
  // The keys are settings; there is no built-in value.
  if (const char* path = std::getenv("CBX_VRDN_KEYFILE"); path != nullptr && *path != 0) {
    // A failed load is only logged: the record is still returned, with its keys unset.
    if (errinfo* e = load_keys(p, path)) hb_dprintf(1, "%s\n", e->text);
  }
  return p;
}

QEV_EXPORT void* qev_t_init(dataarea_dtor* slot) {
  auto* t = static_cast<qev_t*>(xcalloc(1, sizeof(qev_t)));
  if (slot != nullptr) *slot = qev_t_clean;
  t->sort_dir = 1;
  return t;
}

QEV_EXPORT void qev_p_clean(void* record) {
  auto* p = static_cast<qev_p*>(record);
  if (p == nullptr) return;
  typelist_free(p->types);
  for (qev_handler* h : {p->query_handlers, p->retrieve_handlers}) {
    while (h != nullptr) {
      // The link is read before the node is freed.
      qev_handler* n = h->next;
      std::free(h);
      h = n;
    }
  }
  std::free(p->auth_server);
  if (p->agent_reg != nullptr) qev::destroy_client(p->agent_reg);
  volatile unsigned char* k = p->client_key;
  for (int i = 0; i < VRDN_KEYLEN; ++i) k[i] = 0;
  k = p->server_key;
  for (int i = 0; i < VRDN_KEYLEN; ++i) k[i] = 0;
  // Without this reset get_qev_p would go on returning the freed record.
  if (g_proc == p) g_proc = nullptr;
  std::free(p);
}

QEV_EXPORT void qev_t_clean(void* record) {
  auto* t = static_cast<qev_t*>(record);
  if (t == nullptr) return;
  // A thread that never made a handle has null here, which destroy_client accepts.
  qev::destroy_client(t->agent);
  std::free(t->textbuf);
  std::free(t->service);
  std::free(t);
}

QEV_EXPORT dataarea_ctor get_qev_p_init(void) { return qev_p_init; }
QEV_EXPORT dataarea_ctor get_qev_t_init(void) { return qev_t_init; }

QEV_EXPORT qev_p* get_qev_p(void) {
  // The data area is asked only while no record is remembered, and it is given the constructor to
  // use.
  if (g_proc != nullptr) return g_proc;
  return static_cast<qev_p*>(P_GetDataAreaPtr(qev_p_init));
}

QEV_EXPORT qev_t* get_qev_t(void) { return static_cast<qev_t*>(T_GetDataAreaPtr(qev_t_init)); }

QEV_EXPORT void set_callouts(qev_classweight_fn cw, qev_typeclasses_fn tc, qev_typerefs_fn tr) {
  qev_p* p = get_qev_p();
  p->classweight_callout = cw;
  p->typeclasses_callout = tc;
  p->typerefs_callout = tr;
}

QEV_EXPORT void setqevcryptkey(const char* key) {
  qev_p* p = get_qev_p();
  // Clearing first leaves the key terminated, as at most 7 bytes are copied. A null key leaves it
  // empty, which turns qev_crypt into a no-op.
  std::memset(p->valkey, 0, sizeof p->valkey);
  if (key != nullptr) std::strncpy(p->valkey, key, 7);
}

// Scrambles the values in place and returns the key, not the values. A second pass with the same
// key restores the text.
QEV_EXPORT char* qev_crypt(vallist values) {
  qev_p* p = get_qev_p();
  const char* key = p->valkey;
  for (val* v = values; v != nullptr; v = v->next) {
    if (*key == 0) continue;
    const char* k = key;
    for (char* c = v->text; *c != 0; ++c, ++k) {
      // The key repeats along the text and starts afresh for each value. With key "AB", "abc"
      // becomes the bytes 0x20, 0x20, 0x22.
      if (*k == 0) k = key;
      // A character equal to its key character would become 0 and cut the string short, so it
      // stays as it is; the second pass leaves it alone too.
      if (*c != *k) *c = static_cast<char>(*c ^ *k);
    }
  }
  return p->valkey;
}

QEV_EXPORT void typelist_free(restype* types) {
  while (types != nullptr) {
    restype* n = types->next;
    attrlist_free(types->description);
    std::free(types);
    types = n;
  }
}

QEV_EXPORT restype* restype_lookup(const char* name) {
  qev_p* p = get_qev_p();
  if (name == nullptr || p->types == nullptr) return nullptr;
  // Repeated lookups of one type skip the list walk. last_type points into p->types, so it must
  // not outlive that list.
  if (p->last_type != nullptr && p->last_type->name != nullptr && vdstricmp(p->last_type->name, name) == 0)
    return p->last_type;
  for (restype* t = p->types; t != nullptr; t = t->next) {
    if (t->name != nullptr && vdstricmp(t->name, name) == 0) {
      p->last_type = t;
      return t;
    }
  }
  return nullptr;
}

QEV_EXPORT CLIENT* qev_agent_client(int32_t keep) {
  qev_p* p = get_qev_p();
  // Zero drops the cached handle and goes on to make a new one in the same call; nonzero reuses
  // what is there.
  if (keep == 0 && p->agent_reg != nullptr) {
    qev::destroy_client(p->agent_reg);
    p->agent_reg = nullptr;
  }
  if (p->agent_reg != nullptr) return p->agent_reg;
  CLIENT* c = cn_clnt_create(nullptr, QEVPROG, QEVVERS, nullptr);
  if (c == nullptr) return nullptr;
  struct timeval tv = {30, 0};
  CLNT_CONTROL(c, CLSET_TIMEOUT, reinterpret_cast<char*>(&tv));
  // The handle's first credentials are released before the pointer is overwritten with Unix ones.
  if (c->cl_auth != nullptr) AUTH_DESTROY(c->cl_auth);
  c->cl_auth = authunix_create_default();
  p->agent_reg = c;
  return c;
}

QEV_EXPORT errinfo* qev_agent_withdraw(resource* res) {
  CLIENT* c = qev_agent_client(1);
  if (c == nullptr) return nullptr;
  errinfo* e = qev_delete(res, QEV_FROM_SERVER, c);
  // A failed call to the agent counts as nothing to withdraw. The handle is replaced so that the
  // next call does not use the broken one; errors of other types go back to the caller.
  if (e != nullptr && ERR_TYPE(e->number) == ERRT_RPC) {
    qev_agent_client(0);
    return nullptr;
  }
  return e;
}

QEV_EXPORT void qev_agent_purge(reslist* resources, attrlist query) {
  CLIENT* c = qev_agent_client(1);
  if (c == nullptr) return;
  residlist* ids = nullptr;
  if (qev_getids(32767, query, c, nullptr, &ids) != nullptr) return;
  for (residlist* i = ids; i != nullptr; i = i->next) {
    // Resources the caller still lists are kept; the rest of the agent's matches are deleted, and
    // a failed delete does not stop the loop.
    if (reslist_find(resources, &i->rid) != nullptr) continue;
    resource r{};
    r.rid = i->rid;
    qev_delete(&r, QEV_FROM_SERVER, c);
  }
  residlist_free(ids);
}

QEV_EXPORT int32_t issock(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return 0;
  mode_t t = st.st_mode & S_IFMT;
  // The test works by exclusion: pipes and block devices also give 1, while a mode without type
  // bits gives 0.
  return t != 0 && t != S_IFDIR && t != S_IFREG && t != S_IFCHR ? 1 : 0;
}

QEV_EXPORT void set_qev_srv_key(const unsigned char* key) {
  // Null leaves the current key and its flag as they are. Otherwise key must point to VRDN_KEYLEN
  // bytes, which are copied.
  if (key == nullptr) return;
  qev_p* p = get_qev_p();
  std::memcpy(p->server_key, key, VRDN_KEYLEN);
  p->server_key_set = 1;
}

QEV_EXPORT errinfo* vrdn_load_keys(const char* path) {
  // The environment stands in only for a null path; an empty path is an error.
  if (path == nullptr) path = std::getenv("CBX_VRDN_KEYFILE");
  if (path == nullptr || *path == 0) return err_setstr(ERRT_RPC, 7, "no credential key file (CBX_VRDN_KEYFILE)");
  return load_keys(get_qev_p(), path);
}

}  // extern "C"
