// Resource databases: the front of queries and the file back end.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "hostbase/catalog.h"
#include "hostbase/files.h"
#include "hostbase/osfacts.h"
#include "hostbase/output.h"
#include "hostbase/paths.h"
#include "hostbase/regex.h"
#include "hostbase/utf8.h"
#include "qev/registry.h"
#include "qev/resdb.h"
#include "qev/restext.h"
#include "qev_internal.h"

namespace {

using qev::qev_err;

// Stands in modtime for a node changed inside a transaction and not yet written. resdb_etrans
// picks out the nodes to write by this value, and f_modtime reports it while the change waits.
constexpr int32_t kWaiting = 2147483647;

// A null error gives false, so a result can be tested directly without checking for success first.
bool is_qev(const errinfo* e, int32_t code) {
  return e != nullptr && ERR_TYPE(e->number) == ERRT_QEV && ERR_CODE(e->number) == code;
}

// Whether every pattern of a list compiles as vallist_patmatch compiles it
// (lowered); a first pattern "*" matches without compiling.
bool patterns_compile(const val* patterns) {
  if (patterns == nullptr || std::strcmp(patterns->text, "*") == 0) return true;
  for (const val* p = patterns; p != nullptr; p = p->next) {
    std::string low(p->text);
    // The cast to unsigned char is needed because tolower is undefined for negative char values
    // other than EOF.
    for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    char* prog = regex_cmp(low.c_str());
    if (prog == nullptr) return false;
    regex_done(prog);
  }
  return true;
}

// A zero errno becomes EIO, so a failure is not reported as system error 0.
errinfo* sys_err(int e) { return err_set(ERRT_SYSTEM, e != 0 ? e : EIO); }

// One resource file with its copy in memory. The node owns both lists but not the node after it;
// f_close walks the chain.
struct FileNode {
  FileNode* next = nullptr;
  reslist* resources = nullptr;
  // Decides which file a resource goes to: file_for_type takes the first node whose list holds the
  // type.
  vallist types = nullptr;
  bool tolerant = false;
  int32_t flags = 0;
  int32_t perm = 0;
  bool writable = false;
  std::string name;
  std::string temp;
  // The writers' lock file beside the file; no rewrite replaces it.
  std::string lockname;
  // The description named the file's types (else they follow its content).
  bool typed = false;
  // The file as this database last read or wrote it.
  struct stat seen {};
  // While this is false, refresh reads the file again whatever seen holds.
  bool have_seen = false;
  // Resources changed in memory and not yet written (in a transaction, by
  // an update with sequence number 0, by a failed rewrite): they win over
  // the file's copy when the file is read again.
  std::vector<std::vector<unsigned char>> changed;
  // Stays 0 after a plain read; a successful rewrite stores the file's time here, and a change in
  // a transaction stores kWaiting.
  int32_t modtime = 0;
  ~FileNode() {
    reslist_free(resources);
    vallist_free(types);
  }
};

// The private part of a file database. The operations take the mutex on entry, which covers
// threads sharing this database; the lock file covers other writers of the same file.
struct FileDb {
  std::mutex lock;
  FileNode* files = nullptr;
  bool in_trans = false;
  bool noio = false;
};

FileDb* F(resdb* db) { return static_cast<FileDb*>(db->priv); }

int os_flags(int32_t f) {
  int o = 0;
  // The low two bits hold the access mode: 1 gives O_WRONLY, 2 gives O_RDWR, and both 0 and 3 end
  // as O_RDONLY.
  switch (f & 3) {
    case 1: o = O_WRONLY; break;
    case 2: o = O_RDWR; break;
    default: o = O_RDONLY; break;
  }
  if ((f & RESDB_CREAT) != 0) o |= O_CREAT;
  if ((f & RESDB_TRUNC) != 0) o |= O_TRUNC;
  return o;
}

errinfo* noio_err() { return qev_err(20, 177, "Resource database I/O is disabled"); }

bool same_file(const struct stat& a, const struct stat& b) {
  // A file replaced by rename normally has another inode, while an edit in place shows in the size
  // or the times, compared down to nanoseconds.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Takes the writers' lock of a file (waiting for other holders): the
// descriptor to close, or -1 with errno.
int lock_writers(const FileNode* n) {
  int fd = open(n->lockname.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  if (lockex(fd, 0) != 0) {
    // close may change errno, so the cause of the failed lock is put back for the caller.
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Reads the resources of a stream into *out; resources without a sequence
// number get new identifiers. `mark` writes a strict parse error into the
// file.
errinfo* parse_into(const FileNode* n, FILE* fp, bool mark, reslist** out) {
  char buf[2048];
  errinfo* err = nullptr;
  if (!n->tolerant) {
    int32_t line = 0;
    int32_t col = 0;
    err = reslist_parsefp(fp, buf, sizeof buf, &line, &col, out);
    if (err != nullptr && ERR_TYPE(err->number) == ERRT_QEV) {
      // The number and text are copied before the file is marked, so the error returned does not
      // depend on what marking does to the first one.
      errinfo keep{err->number, strdup(err->text != nullptr ? err->text : "")};
      if (mark) res_mark_parse_error(fp, line, col, &keep);
      err = err_dup(&keep);
      std::free(keep.text);
    }
  } else if (reslist_parsefp_all(fp, buf, sizeof buf, out) != 0) {
    err = qev_err(21, 0, "Resource parse error");
  }
  // This also runs after a parse error, over whatever resources were read before it, so callers
  // must pass a list head that is already set.
  for (reslist* r = *out; r != nullptr; r = r->next)
    if (r->rid.seq == 0) resid_set(&r->rid);
  return err;
}

// Opens the file for reading (creating it empty when missing, or finishing
// an interrupted rename from the temporary file).
errinfo* open_read(FileNode* n, int* out) {
  // Creation and truncation are left out of the first open: a missing file must first be looked
  // for under its temporary name, and reading must not empty the file.
  int flags = os_flags(n->flags & ~RESDB_CREAT) & ~O_TRUNC;
  int fd = open(n->name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT && access(n->temp.c_str(), F_OK) == 0) {
    if (vrdn_rename(n->temp.c_str(), n->name.c_str()) == 0) fd = open(n->name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
  }
  // Reached when there was no temporary to rename or the open failed for another cause. If this
  // open fails too, its errno is the one reported.
  if (fd < 0) fd = open(n->name.c_str(), flags | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return sys_err(errno);
  *out = fd;
  return nullptr;
}

errinfo* read_locked(FileNode* n) {
  int fd = -1;
  if (errinfo* e = open_read(n, &fd)) return e;
  FILE* fp = fdopen(fd, n->writable ? "r+" : "r");
  if (fp == nullptr) {
    int e = errno;
    close(fd);
    return sys_err(e);
  }
  utf8_fp(fp);
  std::rewind(fp);
  n->modtime = 0;
  errinfo* err = parse_into(n, fp, n->writable, &n->resources);
  // Closes the descriptor as well, since fdopen handed it to the stream.
  std::fclose(fp);
  // Taken after the parse, because marking a parse error may itself have changed the file.
  n->have_seen = stat(n->name.c_str(), &n->seen) == 0;
  return err;
}

// Under the writers' lock: removes the temporaries of writers that were
// killed before their rename ("NAME~tmp" and the six characters of mkstemp).
void remove_abandoned(const FileNode* n) {
  size_t slash = n->name.rfind('/');
  // Splits the path by hand: "res" gives ".", "/res" gives "/", and "/a/res" gives "/a".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : n->name.substr(0, slash);
  std::string prefix = (slash == std::string::npos ? n->name : n->name.substr(slash + 1)) + qev::kTempInfix;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* ent = readdir(d)) {
    std::string entry = ent->d_name;
    // Both length and prefix must match, so a longer name that merely begins the same way is left
    // alone.
    if (entry.size() != prefix.size() + 6 || entry.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat st {};
    // Only regular files owned by the effective user are removed; a symbolic link is examined
    // itself, not followed. This back end's rewrites hold the lock while their temporary exists,
    // so one found now has no such writer behind it.
    if (fstatat(dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == geteuid())
      unlinkat(dirfd(d), ent->d_name, 0);
  }
  closedir(d);
}

// Reads the file when it is added; writers hold the lock meanwhile.
errinfo* read_file(FileNode* n) {
  int lk = -1;
  // A database opened for reading takes no lock. It still sees a whole file, because a rewrite
  // puts the new content in place with a single rename.
  if (n->writable && (lk = lock_writers(n)) < 0) return sys_err(errno);
  if (lk >= 0) remove_abandoned(n);
  errinfo* e = read_locked(n);
  if (lk >= 0) close(lk);
  return e;
}

// Returns the link that points to the resource, not the resource, so a caller can unlink it
// without walking the list again; null when the id is absent.
reslist** find_in(reslist** l, const unsigned char* id) {
  for (; *l != nullptr; l = &(*l)->next)
    if (resnum_cmp((*l)->rid.id, id) == 0) return l;
  return nullptr;
}

// Keeps each id once. Only the id is stored; refresh looks in the node's list to learn whether it
// was changed or deleted.
void note_change(FileNode* n, const unsigned char* id) {
  for (const auto& c : n->changed)
    if (resnum_cmp(c.data(), id) == 0) return;
  n->changed.emplace_back(id, id + sizeof(resid::id));
}

// Under the writers' lock: when another writer replaced the file since this
// database last read or wrote it, reads it again; the resources changed in
// memory and not yet written replace (or, deleted, remove) their copies.
errinfo* refresh(FileNode* n) {
  struct stat st {};
  // A missing file is no error: the resources in memory stay as they are, and the rewrite that
  // follows creates the file again.
  if (stat(n->name.c_str(), &st) != 0) return errno == ENOENT ? nullptr : sys_err(errno);
  if (n->have_seen && same_file(n->seen, st)) return nullptr;
  int fd = open(n->name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return sys_err(errno);
  FILE* fp = fdopen(fd, "r");
  if (fp == nullptr) {
    int e = errno;
    close(fd);
    return sys_err(e);
  }
  utf8_fp(fp);
  reslist* fresh = nullptr;
  errinfo* e = parse_into(n, fp, false, &fresh);
  std::fclose(fp);
  // A strict parse error or a system error leaves the node's resources untouched. A tolerant
  // database goes on with the resources that could be read.
  if (e != nullptr && !(n->tolerant && is_qev(e, 21))) {
    errinfo keep{e->number, strdup(e->text != nullptr ? e->text : "")};
    reslist_free(fresh);
    e = err_dup(&keep);
    std::free(keep.text);
    return e;
  }
  for (reslist** l = &fresh; *l != nullptr;) {
    // With types named by the description, resources of other types are dropped, as add_file does.
    // Otherwise a type new to the file is added to the node's list, so later creates can find this
    // file.
    const char* type = attrlist_type((*l)->attrs);
    if (n->typed && (type == nullptr || vallist_find(n->types, type) == nullptr)) {
      reslist* dead = *l;
      *l = dead->next;
      dead->next = nullptr;
      reslist_free(dead);
      continue;
    }
    if (!n->typed && type != nullptr && vallist_find(n->types, type) == nullptr) vallist_add(&n->types, type);
    l = &(*l)->next;
  }
  // Four cases for each noted id: in both lists, the memory copy overwrites the file's; only in
  // memory, it is appended; only in the file, it was deleted here and is removed; in neither,
  // nothing is left to do.
  for (const auto& id : n->changed) {
    reslist** mine = find_in(&n->resources, id.data());
    reslist** theirs = find_in(&fresh, id.data());
    if (mine != nullptr && theirs != nullptr) {
      attrlist_free((*theirs)->attrs);
      (*theirs)->attrs = attrlist_dup((*mine)->attrs);
      (*theirs)->rid = (*mine)->rid;
    } else if (mine != nullptr) {
      reslist** tail = &fresh;
      while (*tail != nullptr) tail = &(*tail)->next;
      *tail = reslist_new(&(*mine)->rid, attrlist_dup((*mine)->attrs));
    } else if (theirs != nullptr) {
      reslist* dead = *theirs;
      *theirs = dead->next;
      dead->next = nullptr;
      reslist_free(dead);
    }
  }
  reslist_free(n->resources);
  n->resources = fresh;
  // This status was taken before the file was opened. Should the file be replaced between the two,
  // the next call sees a difference and reads it again.
  n->seen = st;
  n->have_seen = true;
  return nullptr;
}

// Writes the node's resources over the file; the caller holds the writers'
// lock (outside a transaction).
errinfo* rewrite(FileDb* db, FileNode* n) {
  // Only marks the node. resdb_etrans clears in_trans and then calls this function again to do the
  // writing.
  if (db->in_trans) {
    n->modtime = kWaiting;
    return nullptr;
  }
  if (db->noio) return noio_err();
  char* text = nullptr;
  size_t len = 0;
  // The whole text is built in memory first, so a resource that cannot be formatted leaves the
  // file on disk as it was.
  FILE* mem = open_memstream(&text, &len);
  if (mem == nullptr) return sys_err(errno);
  bool ok = true;
  for (reslist* r = n->resources; r != nullptr && ok; r = r->next) {
    resource view{r->attrs, r->rid};
    ok = res_fprint(mem, &view) == 0 && std::fputc('\n', mem) != EOF;
  }
  // Closing the stream flushes it and settles text and len, so neither may be used before this
  // point.
  if (std::fclose(mem) != 0) ok = false;
  if (!ok) {
    std::free(text);
    return sys_err(ENOMEM);
  }
  struct stat st {};
  // An existing file keeps its permission bits; a new one gets 0600.
  unsigned mode = 0600;
  if (vdstat(n->name.c_str(), &st) == 0) mode = st.st_mode & 07777;
  int e = qev::replace_file(n->name.c_str(), text, len, mode, &st);
  std::free(text);
  if (e != 0) return sys_err(e);
  n->seen = st;
  n->have_seen = true;
  // The file now holds every change, so the ids are forgotten. On the error returns above they
  // stay, and the next refresh still lets them win over the file.
  n->changed.clear();
  n->modtime = static_cast<int32_t>(st.st_mtime);
  return nullptr;
}

// One change of a file outside a transaction: the writers' lock is taken
// and the file read again when another writer changed it; `end_change`
// writes the file and releases the lock. Inside a transaction, or with file
// access off, the change stays in memory.
struct Change {
  FileDb* db;
  FileNode* n;
  int lock = -1;
  errinfo* begin() {
    if (db->in_trans || db->noio) return nullptr;
    lock = lock_writers(n);
    if (lock < 0) return sys_err(errno);
    // May replace the whole resource list, so pointers into n->resources must be looked up after
    // begin, not before.
    return refresh(n);
  }
  // Writes the file with the change of `id`.
  errinfo* end(const unsigned char* id) {
    // Noted before writing, so that if the rewrite fails the change survives the next refresh.
    note_change(n, id);
    return rewrite(db, n);
  }
  // Closing the descriptor gives up the writers' lock. As a destructor it covers the early error
  // returns too, and it runs only after the rewrite in a return of end has finished.
  ~Change() {
    if (lock >= 0) close(lock);
  }
};

FileNode* file_for_type(FileDb* db, const char* type) {
  for (FileNode* n = db->files; n != nullptr; n = n->next)
    if (vallist_find(n->types, type) != nullptr) return n;
  return nullptr;
}

// Searches the copies in memory in file order, without reading any file again; the first match
// wins if an id stands in two files.
reslist** find_res(FileDb* db, const unsigned char* id, FileNode** in) {
  for (FileNode* n = db->files; n != nullptr; n = n->next)
    for (reslist** l = &n->resources; *l != nullptr; l = &(*l)->next)
      if (resnum_cmp((*l)->rid.id, id) == 0) {
        if (in != nullptr) *in = n;
        return l;
      }
  return nullptr;
}

errinfo* f_create(resdb* d, resource* res) {
  if (d == nullptr || d->priv == nullptr || res == nullptr) return qev_err(17, 169, "filedb_create: illegal argument");
  FileDb* db = F(d);
  std::lock_guard<std::mutex> g(db->lock);
  if (errinfo* e = attrlist_legal(res->attrs)) return e;
  const char* type = attrlist_type(res->attrs);
  if (type == nullptr) return qev_err(3, 0, "Missing type attribute");
  FileNode* n = file_for_type(db, type);
  // A type that no file lists is refused, since there would be no file to write the resource to.
  if (n == nullptr) return qev_err(11, 0, "No such type");
  // Done before any change, so the caller finds the new identifier in res even if a later step
  // fails.
  if (res->rid.seq == 0) resid_set(&res->rid);
  Change c{db, n};
  if (errinfo* e = c.begin()) return e;
  // Checked after begin, so a resource another writer has just added also counts. Only the file
  // chosen by type is searched.
  for (reslist* r = n->resources; r != nullptr; r = r->next)
    if (resnum_cmp(r->rid.id, res->rid.id) == 0) return qev_err(19, 0, "Resource already exists");
  reslist** tail = &n->resources;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = reslist_new(&res->rid, attrlist_dup(res->attrs));
  return c.end(res->rid.id);
}

errinfo* f_delete(resdb* d, resource* res) {
  if (d == nullptr || d->priv == nullptr || res == nullptr) return qev_err(17, 170, "filedb_delete: illegal argument");
  FileDb* db = F(d);
  std::lock_guard<std::mutex> g(db->lock);
  // The call takes over the caller's attributes: they are released whatever the outcome, and only
  // the id is used from here on.
  attrlist_free(res->attrs);
  res->attrs = nullptr;
  // The first file that holds the id, as each file is now (another writer
  // may have created or deleted it since this database read the file).
  for (FileNode* n = db->files; n != nullptr; n = n->next) {
    Change c{db, n};
    if (errinfo* e = c.begin()) return e;
    reslist** l = find_in(&n->resources, res->rid.id);
    // Leaving this pass destroys the Change and frees its lock, so at most one writers' lock is
    // held at a time. An id found in no file ends as success.
    if (l == nullptr) continue;
    reslist* dead = *l;
    *l = dead->next;
    dead->next = nullptr;
    reslist_free(dead);
    return c.end(res->rid.id);
  }
  return nullptr;
}

errinfo* f_update(resdb* d, resource* res) {
  if (d == nullptr || d->priv == nullptr || res == nullptr) return qev_err(17, 171, "filedb_update: illegal argument");
  FileDb* db = F(d);
  std::lock_guard<std::mutex> g(db->lock);
  if (errinfo* e = attrlist_legal(res->attrs)) return e;
  const char* type = attrlist_type(res->attrs);
  if (type == nullptr) return qev_err(5, 0, "Missing type attribute");
  // The file is chosen by the type in the new attributes. If the stored resource lives in a file
  // for another type, the lookup below fails with error 12.
  FileNode* n = file_for_type(db, type);
  if (n == nullptr) return qev_err(11, 0, "No such type");
  Change c{db, n};
  if (errinfo* e = c.begin()) return e;
  reslist* r = nullptr;
  for (reslist* x = n->resources; x != nullptr; x = x->next)
    if (resnum_cmp(x->rid.id, res->rid.id) == 0) {
      r = x;
      break;
    }
  if (r == nullptr) return qev_err(12, 0, "Resource does not exist");
  uint32_t s = res->rid.seq;
  uint32_t t = r->rid.seq;
  // The signed difference orders the numbers across wraparound. Stored 5 against a given 3 leaves
  // 2, so the caller is out of date; stored 2 against 4294967295 leaves 3 and is refused too.
  if (s != 0 && static_cast<int32_t>(t - s) > 0)
    return qev_err(18, 172, "resdb file seq. number %lu should be %lu or greater\n", static_cast<unsigned long>(s),
                   static_cast<unsigned long>(t));
  uint32_t next = s;
  // An equal number advances by one: 5 becomes 6, and 4294967295 becomes 1, because 0 means no
  // number. A higher number from the caller, such as 7 over a stored 5, is kept as given.
  if (s == t) next = s == 4294967295u ? 1 : s + 1;
  attrlist_free(r->attrs);
  r->attrs = attrlist_dup(res->attrs);
  // Sequence number 0 changes the attributes in memory only. The stored number stays and is handed
  // back, and the noted id lets the change reach the file with its next rewrite.
  if (s == 0) {
    res->rid.seq = r->rid.seq;
    note_change(n, r->rid.id);
    return nullptr;
  }
  r->rid.seq = next;
  res->rid.seq = next;
  return c.end(r->rid.id);
}

errinfo* f_retrieve(resdb* d, resource* res) {
  if (d == nullptr || d->priv == nullptr || res == nullptr)
    return qev_err(17, 173, "filedb_retrieve: illegal argument");
  FileDb* db = F(d);
  std::lock_guard<std::mutex> g(db->lock);
  reslist** l = find_res(db, res->rid.id, nullptr);
  if (l == nullptr) return qev_err(12, 0, "Resource does not exist");
  res->rid = (*l)->rid;
  // The caller gets its own copy, which stays valid when the stored resource is later updated or
  // deleted.
  res->attrs = attrlist_dup((*l)->attrs);
  return nullptr;
}

errinfo* f_retlist(resdb* d, residlist* ids, attrlist wanted, reslist** out) {
  if (d == nullptr || d->priv == nullptr || out == nullptr) return qev_err(17, 174, "filedb_retlist: illegal argument");
  FileDb* db = F(d);
  std::lock_guard<std::mutex> g(db->lock);
  *out = nullptr;
  reslist** tail = out;
  for (residlist* i = ids; i != nullptr; i = i->next) {
    reslist** l = find_res(db, i->rid.id, nullptr);
    // Ids may have been collected under an earlier hold of the mutex, so one deleted since then is
    // skipped rather than reported.
    if (l == nullptr) continue;
    attrlist a;
    if (wanted != nullptr) {
      a = attrlist_dup(wanted);
      // The answer has the attributes of wanted, in its order. Values come from the resource where
      // it has the attribute; for a name it lacks, the values given in wanted remain.
      for (attr* w = a; w != nullptr; w = w->next)
        if (const attr* have = attrlist_find((*l)->attrs, w->name)) {
          vallist_free(w->values);
          w->values = vallist_dup(have->values);
        }
    } else {
      a = attrlist_dup((*l)->attrs);
    }
    *tail = reslist_new(&(*l)->rid, a);
    tail = &(*tail)->next;
  }
  return nullptr;
}

errinfo* f_getids(resdb* d, attrlist query, int32_t max, residlist** out) {
  if (d == nullptr || d->priv == nullptr || out == nullptr) return qev_err(17, 175, "filedb_getids: illegal argument");
  FileDb* db = F(d);
  std::lock_guard<std::mutex> g(db->lock);
  *out = nullptr;
  residlist** tail = out;
  int32_t count = 0;
  for (FileNode* n = db->files; n != nullptr; n = n->next)
    for (reslist* r = n->resources; r != nullptr && count < max; r = r->next) {
      if (!query_match(query, r->attrs)) continue;
      *tail = resid_new(&r->rid);
      tail = &(*tail)->next;
      ++count;
    }
  return nullptr;
}

errinfo* f_modtime(resdb* d, int32_t* out) {
  if (d == nullptr || d->priv == nullptr || out == nullptr) return qev_err(17, 176, "filedb_modtime: illegal argument");
  FileDb* db = F(d);
  std::lock_guard<std::mutex> g(db->lock);
  uint32_t best = 0;
  for (FileNode* n = db->files; n != nullptr; n = n->next)
    if (static_cast<uint32_t>(n->modtime) > best) best = static_cast<uint32_t>(n->modtime);
  *out = static_cast<int32_t>(best);
  return nullptr;
}

// Does not take the mutex, since it destroys it; no other call on this database may be running.
// The FileDb came from new and the resdb from calloc, so they are released differently.
errinfo* f_close(resdb* d) {
  if (d == nullptr || d->priv == nullptr) return qev_err(17, 168, "filedb_close: illegal argument");
  FileDb* db = F(d);
  for (FileNode* n = db->files; n != nullptr;) {
    FileNode* x = n->next;
    delete n;
    n = x;
  }
  delete db;
  std::free(d);
  return nullptr;
}

// The entries are matched by position, so their order must follow resdb_ops. The table's address
// also marks a file database for resdb_isfile.
const resdb_ops kFileOps = {f_create, f_delete, f_update, f_retrieve, f_retlist, f_getids, f_modtime, f_close};

errinfo* add_file(FileDb* db, resdb_filedesc* desc, int32_t flags, int32_t perm) {
  // A name that fills the whole array has no terminator and is refused along with an empty one.
  size_t len = strnlen(desc->name, sizeof desc->name);
  // "name~" is the temporary file of "name": a resource file of that form
  // would share it with another.
  if (len == 0 || len == sizeof desc->name || desc->name[len - 1] == '~')
    return qev_err(17, 163, "resdb_file: illegal argument");
  auto* n = new FileNode;
  n->tolerant = (flags & RESDB_TOLERANT) != 0;
  n->flags = flags & ~RESDB_TOLERANT;
  n->perm = perm;
  n->writable = (n->flags & 3) == 1 || (n->flags & 3) == 2;
  n->name.assign(desc->name, len);
  char* t = resdb_tempname(n->name.c_str());
  n->temp = t;
  std::free(t);
  n->lockname = n->name + ".lck";
  n->typed = desc->types != nullptr;
  // Keeps the list sorted by vdstricmp, so the order in which files are searched does not depend
  // on the order of the descriptions. Names that compare equal are refused.
  FileNode** slot = &db->files;
  while (*slot != nullptr) {
    int c = vdstricmp((*slot)->name.c_str(), n->name.c_str());
    if (c == 0) {
      delete n;
      return qev_err(3, 0, "Duplicate resource file");
    }
    if (c > 0) break;
    slot = &(*slot)->next;
  }
  // Linked before it is read, so after a failed read the node still belongs to the database and
  // f_close frees it.
  n->next = *slot;
  *slot = n;
  if (db->noio) return noio_err();
  errinfo* e = read_file(n);
  if (e != nullptr && !(n->tolerant && is_qev(e, 21))) return e;
  if (desc->types != nullptr) {
    reslist** l = &n->resources;
    while (*l != nullptr) {
      const char* type = attrlist_type((*l)->attrs);
      if (type == nullptr || vallist_find(desc->types, type) == nullptr) {
        reslist* dead = *l;
        *l = dead->next;
        dead->next = nullptr;
        reslist_free(dead);
        continue;
      }
      l = &(*l)->next;
    }
    n->types = vallist_dup(desc->types);
  } else {
    for (reslist* r = n->resources; r != nullptr; r = r->next)
      if (const char* type = attrlist_type(r->attrs)) vallist_add(&n->types, type);
    // Hands the types found in the file back to the caller through the description, as a separate
    // copy.
    desc->types = vallist_dup(n->types);
  }
  // In a tolerant database this can still be a parse error, although the file was added with the
  // resources that could be read.
  return e;
}

}  // namespace

namespace qev {

int replace_file(const char* path, const char* text, size_t len, unsigned mode, struct stat* written) {
  // A temporary of this writer's own, beside the file: renamed over it
  // only once complete and on the disk.
  std::string tmp = std::string(path) + kTempInfix + "XXXXXX";
  // The file is made in the target's directory, because rename cannot cross file systems.
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  int e = 0;
  // Set on the descriptor before the rename, so the new content does not appear under the target
  // name with the wrong mode; unlike open, fchmod ignores the umask.
  if (fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) e = errno;
  size_t done = 0;
  while (e == 0 && done < len) {
    // A write may take only part of the text: if 4 of 10 bytes go out, the next pass offers the
    // other 6. An interrupted call is repeated, and a return of 0 counts as EIO so the loop cannot
    // spin.
    ssize_t n = write(fd, text + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      e = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The data must be on the disk before the rename, or a crash could leave the name pointing at an
  // incomplete file.
  if (e == 0 && fsync(fd) != 0) e = errno;
  // Closed on the failure path too, but an earlier error keeps precedence over one from close.
  if (close(fd) != 0 && e == 0) e = errno;
  if (e == 0 && rename(tmp.c_str(), path) != 0) e = errno;
  if (e != 0) {
    unlink(tmp.c_str());
    return e;
  }
  // A zeroed status will not match the real file, so the next refresh reads it again instead of
  // relying on a status it does not have.
  if (written != nullptr && stat(path, written) != 0) std::memset(written, 0, sizeof *written);
  std::string dir(path);
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    // Makes the rename itself lasting. The new file is already in place, so a failure here is not
    // reported.
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

}  // namespace qev

extern "C" {

// The result is allocated by strdup and must be released with free; "hosts" gives "hosts~".
QEV_EXPORT char* resdb_tempname(const char* name) {
  std::string s = name != nullptr ? name : "";
  s += "~";
  return strdup(s.c_str());
}

QEV_EXPORT int32_t resdb_isfile(const resdb* db) { return db != nullptr && db->ops == &kFileOps ? 1 : 0; }

QEV_EXPORT errinfo* resdb_file(resdb_filedesc* files, int32_t flags, int32_t perm, resdb** out) {
  if (out == nullptr) return qev_err(17, 163, "resdb_file: illegal argument");
  *out = nullptr;
  auto* db = static_cast<resdb*>(std::calloc(1, sizeof(resdb)));
  if (db == nullptr) return err_setstr(ERRT_SYSTEM, 12, "%s", vdcatgets(Catd, 19, 164, "resdb_file: No Memory"));
  db->ops = &kFileOps;
  auto* f = new FileDb;
  db->priv = f;
  bool tolerant = (flags & RESDB_TOLERANT) != 0;
  std::string first_text;
  int32_t first_number = 0;
  // A strict open stops at the first file that fails and returns no database. A tolerant one goes
  // through all files and can return both a database and the first error, so the caller must look
  // at *out as well as the result.
  for (resdb_filedesc* d = files; d != nullptr; d = d->next) {
    errinfo* e = add_file(f, d, flags, perm);
    if (e == nullptr) continue;
    if (!tolerant) {
      // Copied before f_close, so the error handed back does not depend on what closing the
      // database does.
      errinfo keep{e->number, strdup(e->text != nullptr ? e->text : "")};
      f_close(db);
      e = err_dup(&keep);
      std::free(keep.text);
      return e;
    }
    if (first_number == 0) {
      first_number = e->number;
      first_text = e->text != nullptr ? e->text : "";
    }
  }
  *out = db;
  if (first_number != 0) {
    errinfo tmp{first_number, const_cast<char*>(first_text.c_str())};
    return err_dup(&tmp);
  }
  return nullptr;
}

QEV_EXPORT errinfo* resdb_btrans(resdb* d) {
  if (!resdb_isfile(d)) return qev_err(17, 165, "resdb_btrans: illegal argument");
  FileDb* db = F(d);
  std::lock_guard<std::mutex> g(db->lock);
  if (db->in_trans) return qev_err(17, 166, "resdb_btrans: invalid nested transaction");
  // Nothing is saved for undoing: changes go straight into memory, and the flag only holds back
  // the writing.
  db->in_trans = true;
  return nullptr;
}

QEV_EXPORT errinfo* resdb_etrans(resdb* d) {
  if (!resdb_isfile(d)) return qev_err(17, 0, "resdb_etrans: illegal argument");
  FileDb* db = F(d);
  std::lock_guard<std::mutex> g(db->lock);
  if (!db->in_trans) return qev_err(17, 167, "resdb_etrans: not in transaction");
  // Cleared before the loop, because both begin and rewrite skip their file work while it is set.
  db->in_trans = false;
  errinfo* last = nullptr;
  int32_t number = 0;
  std::string text;
  // Files are written one at a time, and a failure does not stop or undo the others. A node that
  // fails keeps kWaiting, so the next resdb_etrans tries it again; the last error is the one
  // returned.
  for (FileNode* n = db->files; n != nullptr; n = n->next) {
    if (n->modtime != kWaiting) continue;
    Change c{db, n};
    errinfo* e = c.begin();
    if (e == nullptr) e = rewrite(db, n);
    if (e != nullptr) {
      number = e->number;
      text = e->text != nullptr ? e->text : "";
    }
  }
  if (number != 0) {
    errinfo tmp{number, const_cast<char*>(text.c_str())};
    last = err_dup(&tmp);
  }
  return last;
}

QEV_EXPORT errinfo* resdb_noio(resdb* d, int32_t value) {
  if (!resdb_isfile(d)) return qev_err(17, 179, "resdb_noio: illegal argument");
  FileDb* db = F(d);
  std::lock_guard<std::mutex> g(db->lock);
  // Only the value 1 turns file access off; any other value turns it on. Changes made meanwhile
  // return an error but stay noted in memory, and a later refresh keeps them.
  db->noio = value == 1;
  return nullptr;
}

// Front.

QEV_EXPORT errinfo* resdb_query(resdb* db, attrlist query, attrlist wanted, int32_t max, reslist** out) {
  if (db == nullptr || out == nullptr) return qev_err(17, 162, "resdb_query: illegal argument");
  *out = nullptr;
  residlist* ids = nullptr;
  if (errinfo* e = RESDB_GETIDS(db, query, max, &ids)) return e;
  // No matching id is a success with an empty *out.
  errinfo* e = ids != nullptr ? RESDB_RETLIST(db, ids, wanted, out) : nullptr;
  residlist_free(ids);
  return e;
}

QEV_EXPORT errinfo* resdb_querypat(resdb* db, attrlist query, attrlist wanted, int32_t max, reslist** out) {
  if (db == nullptr || out == nullptr) return qev_err(17, 0, "resdb_querypat: illegal argument");
  *out = nullptr;
  attrlist copy = attrlist_dup(query);
  attrlist pats = nullptr;
  for (attr* a = copy; a != nullptr; a = a->next) {
    bool pat = false;
    // One value with any of these characters makes the whole attribute a pattern, so a plain "a.b"
    // is matched as an expression too.
    for (const val* v = a->values; v != nullptr && !pat; v = v->next) pat = std::strpbrk(v->text, "\\.^$*[]") != nullptr;
    if (!pat) continue;
    // The values move to the pattern list and only the name stays in the query, so the database
    // selects without them and the loop below tests them.
    attrlist_setlist(&pats, a->name, a->values);
    a->values = vallist_free(a->values);
  }
  if (pats == nullptr) {
    attrlist_free(copy);
    return resdb_query(db, query, wanted, max, out);
  }
  // Asks for all attributes, since a pattern may concern one that wanted does not name. max
  // applies to this query, before the patterns thin out the result.
  errinfo* e = resdb_query(db, copy, nullptr, max, out);
  attrlist_free(copy);
  if (e != nullptr) {
    attrlist_free(pats);
    return e;
  }
  reslist** l = out;
  while (*l != nullptr) {
    bool match = true;
    // Every pattern attribute must be present and match; the first that fails drops the resource.
    for (attr* p = pats; p != nullptr && match; p = p->next) {
      const attr* have = attrlist_find((*l)->attrs, p->name);
      if (have == nullptr) {
        match = false;
        break;
      }
      // vallist_patmatch takes a pattern that does not compile as no match:
      // here it ends the filtering, with the resources kept so far.
      if (!patterns_compile(p->values)) {
        reslist_free(*l);
        *l = nullptr;
        attrlist_free(pats);
        return qev_err(17, 0, "resdb_querypat: bad regular expression");
      }
      match = vallist_patmatch(p->values, have->values) != 0;
    }
    if (!match) {
      reslist* dead = *l;
      *l = dead->next;
      dead->next = nullptr;
      reslist_free(dead);
      continue;
    }
    if (wanted != nullptr) {
      // Intersects with a copy, so the caller's wanted list is left as it was.
      attrlist keys = attrlist_dup(wanted);
      attrlist_intersect(&keys, &(*l)->attrs);
      attrlist_free(keys);
    }
    l = &(*l)->next;
  }
  attrlist_free(pats);
  return nullptr;
}

QEV_EXPORT vallist resdb_types(resdb* db) {
  attrlist q = attrlist_build("type", nullptr, nullptr);
  attrlist w = attrlist_build("type", nullptr, nullptr);
  reslist* found = nullptr;
  errinfo* e = resdb_query(db, q, w, RESDB_MAXANSWERS, &found);
  attrlist_free(q);
  attrlist_free(w);
  // An error looks the same to the caller as a database without resources: both give null.
  if (e != nullptr) return nullptr;
  vallist out = nullptr;
  for (reslist* r = found; r != nullptr; r = r->next)
    if (const attr* a = attrlist_find(r->attrs, "type"))
      for (const val* v = a->values; v != nullptr; v = v->next) vallist_addsort(&out, v->text);
  reslist_free(found);
  return out;
}

QEV_EXPORT errinfo* resdb_oneres(resdb* db, const char* type, resource* out) {
  if (db == nullptr || type == nullptr || out == nullptr) return qev_err(17, 0, "resdb_oneres: illegal argument");
  attrlist q = attrlist_build("type", type, nullptr, nullptr);
  reslist* found = nullptr;
  errinfo* e = resdb_query(db, q, nullptr, 1, &found);
  attrlist_free(q);
  if (e != nullptr) return e;
  if (found != nullptr) {
    // The attributes move to the caller, and the pointer is cleared so that reslist_free does not
    // release them. When nothing is found, the result is still success and out is untouched, so
    // callers should set out->attrs beforehand.
    out->attrs = found->attrs;
    out->rid = found->rid;
    found->attrs = nullptr;
  }
  reslist_free(found);
  return nullptr;
}

QEV_EXPORT errinfo* resdb_set(resdb* db, resource* res) {
  if (db == nullptr || res == nullptr) return qev_err(17, 0, "resdb_set: illegal argument");
  if (res->rid.seq != 0) {
    errinfo* e = RESDB_UPDATE(db, res);
    // Only "does not exist" falls through to create; success, where e is null, and other errors
    // return here. A resource without a sequence number goes straight to create.
    if (!is_qev(e, 12)) return e;
  }
  return RESDB_CREATE(db, res);
}

QEV_EXPORT errinfo* resdb_register(resdb*, resource*) { return nullptr; }

QEV_EXPORT errinfo* resdb_registerall(resdb* db) {
  reslist* all = nullptr;
  if (errinfo* e = resdb_query(db, nullptr, nullptr, RESDB_MAXANSWERS, &all)) return e;
  if (all == nullptr) return nullptr;
  attrlist q = nullptr;
  // The values come from the first resource alone, and a name it lacks is left out of the purge
  // query.
  for (const char* n : {"hostname", "ONC program number", "ONC version number", "ONC transport"})
    if (const attr* a = attrlist_find(all->attrs, n)) attrlist_setlist(&q, a->name, a->values);
  qev_agent_purge(all, q);
  attrlist_free(q);
  errinfo* e = nullptr;
  for (reslist* r = all; r != nullptr && e == nullptr; r = r->next) {
    // The view borrows the attributes; they stay owned by the list, which is freed after the loop.
    resource view{r->attrs, r->rid};
    e = resdb_register(db, &view);
  }
  reslist_free(all);
  return e;
}

}  // extern "C"
