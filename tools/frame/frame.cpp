// Frame of the small administration tools.
#include "toolframe.h"

#include <cbx/children.h>
#include <callnet/xdrfr.h>
#include <cbx/paths.h>
#include <cbx/svcdb.h>
#include <fcntl.h>
#include <hostbase/catalog.h>
#include <hostbase/dataarea.h>
#include <hostbase/errinfo.h>
#include <hostbase/killevent.h>
#include <hostbase/output.h>
#include <hostbase/sysdesc.h>
#include <qev/registry.h>
#include <qev/vrdnauth.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <set>

#ifndef NTSTACK_VERSION
// Fallback for a build that does not define the version; --version prints it.
#define NTSTACK_VERSION "0"
#endif

namespace {

// Message set used for the usage texts; each tool's tool_usage_def holds its message numbers
// within it, and the built-in strings are the defaults passed along.
const int kUsageSet = 46;
const char* kUsage = "Usage: %s [<options>]\n";
const char* kOptions = "Options:\n";
// Longest wait in milliseconds. It matters only once tool_test_delays has installed capped_delay;
// 0 then means no wait.
uint32_t g_delay_cap = 0;

// Turns the shorter of the two times into microseconds: with a cap of 5, a wait of 2000 ms becomes
// usleep(5000).
uint32_t capped_delay(uint32_t ms) {
  usleep(std::min(ms, g_delay_cap) * 1000u);
  return 0;
}

}  // namespace

// Accepts any abbreviation of at least min_len characters, ignoring case, and the first fit in the
// table wins. Where two names share a start, either the order or min_len must decide. An option
// marked whole has to be written out in full.
int tool_match(const char* word, const tool_option* opts, int n) {
  const size_t len = strlen(word);
  for (int i = 0; i < n; ++i) {
    const tool_option& o = opts[i];
    if (o.whole) {
      if (strcasecmp(word, o.name) == 0) return i;
      continue;
    }
    if (len > strlen(o.name) || static_cast<int>(len) < o.min_len) continue;
    if (strncasecmp(word, o.name, len) == 0) return i;
  }
  return -1;
}

// Resets the three vectors to n entries, so values of options not given read as empty strings.
// Returns -1 for an unknown or refused option or a missing value, with out then partly filled; the
// tools answer that with tool_usage.
int tool_scan(int argc, char** argv, const tool_option* opts, int n, const uint32_t* refused, tool_args* out) {
  out->counts.assign(n, 0);
  out->values.assign(n, std::string());
  out->lists.assign(n, {});
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // A stray word that no option has taken is skipped without an error.
    if (a[0] != '-') continue;
    const int k = tool_match(a + 1, opts, n);
    if (k < 0) return -1;
    // Only options seen earlier are tested, so a pair has to stand in both rows to be refused in
    // either order. The count is raised after this test, which is what lets an option's own bit
    // refuse its second use but not its first.
    for (int j = 0; j < n; ++j)
      if ((refused[k] >> j & 1u) && out->counts[j] > 0) return -1;
    ++out->counts[k];
    if (opts[k].kind == TOOL_VALUE) {
      // A following word with a leading dash counts as the next option, so "-streams -5" fails for
      // lack of a value.
      if (i + 1 >= argc || argv[i + 1][0] == '-') return -1;
      out->values[k] = argv[++i];
    } else if (opts[k].kind == TOOL_LIST) {
      if (i + 1 >= argc || argv[i + 1][0] == '-') return -1;
      while (i + 1 < argc && argv[i + 1][0] != '-') out->lists[k].push_back(argv[++i]);
      // The first word is kept in values too, so a list option can also be read like a single one.
      out->values[k] = out->lists[k].front();
    }
  }
  return 0;
}

// name is used only for the help form; the other form takes the name stored by setMyname and so
// must run after vdinit and setMyname in tool_start.
void tool_print_usage(FILE* fp, const tool_usage_def& u, bool help, const char* name) {
  if (help) {
    // --help: the built-in texts, without the platform library's start-up.
    fprintf(fp, "usage: %s [<options>]\n%s", name, kOptions);
    for (int i = 0; i < u.nlines; ++i) fputs(u.lines[i], fp);
    fflush(fp);
    return;
  }
  vdfprintf(fp, vdcatgets(Catd, kUsageSet, u.usage_no, kUsage), getMyname());
  vdfprintf(fp, "%s", vdcatgets(Catd, kUsageSet, u.options_no, kOptions));
  // Lines have consecutive message numbers: with first_line_no 20 and four lines, 20 to 23 are
  // looked up.
  for (int i = 0; i < u.nlines; ++i) vdfprintf(fp, "%s", vdcatgets(Catd, kUsageSet, u.first_line_no + i, u.lines[i]));
  fflush(fp);
}

// Does not return. Callers rely on this and go on without a return of their own; the shell sees
// exit status 255.
void tool_usage(const tool_usage_def& u) {
  tool_print_usage(stderr, u, false, nullptr);
  exit(-1);
}

// Must be the first call of a tool. --help and --version are recognized only as the sole argument
// and exit before vdinit, so they work without the platform's start-up.
void tool_start(int argc, char** argv, const char* name, const tool_usage_def& u) {
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    tool_print_usage(stdout, u, true, name);
    exit(0);
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("%s (ntstack) %s\n", name, NTSTACK_VERSION);
    exit(0);
  }
  vdinit();
  setMyname(argc > 0 && argv[0] ? argv[0] : name);
  // Children's output reaches the terminal in order with ours.
  setvbuf(stdout, nullptr, _IONBF, 0);
  tool_test_delays();
}

void tool_test_delays() {
  // Tests shorten the documented waits of the poll loops.
  if (const char* cap = getenv("CBX_TOOL_DELAY_MS")) {
    // Text that is not a number gives 0, which removes the waits entirely.
    g_delay_cap = static_cast<uint32_t>(strtoul(cap, nullptr, 10));
    hb_set_delay_func(capped_delay);
  }
}

// On success the caller owns *res and *typed, while *list points into *typed and is valid only as
// long as that is. On failure nothing is left to free. An attribute without values counts as
// missing.
int tool_admin_list(resdb* db, reslist** res, resinfo** typed, const val** list) {
  *list = nullptr;
  if (tool_typed_resource(db, "CBX", nullptr, {"type", "name", "administrator"}, res, typed) != 0) return -1;
  const resinfo* entry = resinfo_find(*typed, "administrator");
  *list = entry && entry->attr ? entry->attr->values : nullptr;
  if (*list) return 0;
  printinfo("attribute not found\n");
  resinfo_free(*typed);
  *typed = nullptr;
  reslist_free(*res);
  *res = nullptr;
  return -1;
}

// Reads the administrators, lets edit change a copy, and writes the whole list back. If edit
// returns false nothing is written and the result is -1, so edit has to report the reason itself.
int tool_edit_admins(const std::string& server, bool (*edit)(vallist* list, const char* name), const char* name) {
  resdb* db = tool_connect(server);
  if (!db) return -1;
  reslist* res = nullptr;
  resinfo* typed = nullptr;
  const val* list = nullptr;
  if (tool_admin_list(db, &res, &typed, &list) != 0) {
    tool_close(db);
    return -1;
  }
  int rc = -1;
  // The list still belongs to typed, so edit gets its own copy to grow or shrink.
  vallist copy = vallist_dup(list);
  if (edit(&copy, name)) {
    tool_setlist(&res->attrs, "administrator", copy);
    rc = tool_update(db, res);
  }
  vallist_free(copy);
  resinfo_free(typed);
  reslist_free(res);
  tool_close(db);
  return rc;
}

// The resource begins at the attrs member of the list node, hence the cast. The node stays the
// caller's to free, whether the update succeeds or not.
int tool_update(resdb* db, reslist* res) {
  errinfo* e = RESDB_UPDATE(db, reinterpret_cast<resource*>(&res->attrs));
  if (e) err_print(e);
  return e ? -1 : 0;
}

// A missing or empty -server falls back to the local host name and then to "localhost". A negative
// server_opt skips the option, for a caller that has none.
bool tool_server_name(const tool_args& a, int server_opt, std::string* out) {
  if (server_opt >= 0 && a.given(server_opt) && !a.values[server_opt].empty()) {
    *out = a.values[server_opt];
  } else {
    const char* h = getlocalhost();
    *out = h ? h : "localhost";
  }
  // 67 characters still pass and 68 are refused; the limit also covers the local name.
  if (out->size() > 67) {
    printinfo("server name %s is longer than 67 characters\n", out->c_str());
    return false;
  }
  return true;
}

// Stores the 32 hex digits as characters, in the case they are written in and with no terminating
// null. key may be partly filled when -1 is returned.
int tool_parse_guid(const char* text, size_t len, unsigned char key[32]) {
  while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r' || text[len - 1] == ' ')) --len;
  // 38 is two braces, 32 digits and four dashes.
  if (len != 38 || text[0] != '{' || text[37] != '}') return -1;
  static const int groups[] = {8, 4, 4, 4, 12};
  size_t p = 1, k = 0;
  for (int g = 0; g < 5; ++g) {
    for (int i = 0; i < groups[g]; ++i, ++p) {
      const char c = text[p];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return -1;
      key[k++] = static_cast<unsigned char>(c);
    }
    // Steps over the dash after each of the first four groups, at positions 9, 14, 19 and 24; the
    // last group ends at the brace already checked.
    if (g < 4 && text[p++] != '-') return -1;
  }
  return 0;
}

int tool_credential(unsigned char key[32]) {
  std::string path;
  if (const char* f = getenv("CBX_TOOL_CREDENTIAL_FILE"); f && *f) {
    path = f;
  } else {
    const char* res = find_cbxresdir();
    if (!res) return -1;
    path = std::string(res) + "/toolcred";
  }
  // O_NOFOLLOW makes a symbolic link as the last part of the path fail to open, and O_CLOEXEC
  // keeps the descriptor out of programs the tool runs.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  char buf[64] = {};
  // Stays -1 if a test below fails, so a refused file ends the same way as a failed read.
  ssize_t n = -1;
  // The tests use the open descriptor and not the path, so they apply to the very file that is
  // read. The effective user must own it and group and others may have no rights: mode 0600
  // passes, 0640 does not.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0)
    n = read(fd, buf, sizeof buf - 1);
  close(fd);
  const int rc = n > 0 ? tool_parse_guid(buf, static_cast<size_t>(n), key) : -1;
  // Clears the text on success and failure alike, before the function returns.
  explicit_bzero(buf, sizeof buf);
  if (rc != 0) printinfo("the tools' application credential in %s is not usable\n", path.c_str());
  return rc;
}

// A credential that cannot be used does not stop the connection; the authentication is then set up
// with a null key. Returns null on failure; otherwise the caller ends the connection with
// tool_close.
resdb* tool_connect(const std::string& server) {
  unsigned char key[32];
  const bool have = tool_credential(key) == 0;
  vrdn_authinit(nullptr, nullptr, 1, have ? key : nullptr);
  explicit_bzero(key, sizeof key);
  // cbx_resdb_net gets a writable, null-terminated copy, as server itself is const.
  std::vector<char> spec(server.begin(), server.end());
  spec.push_back('\0');
  resdb* db = nullptr;
  errinfo* e = cbx_resdb_net(spec.data(), &db);
  if (e || !db) {
    if (e) err_print(e);
    return nullptr;
  }
  return db;
}

// A null name asks for all resources of the type. No match is still success, with *out null, so
// callers that need a resource must test for it. The list belongs to the caller.
int tool_query(resdb* db, const char* type, const char* name, const std::vector<const char*>& wanted,
               reslist** out) {
  *out = nullptr;
  attrlist q = name ? attrlist_build("type", type, nullptr, "name", name, nullptr, nullptr)
                    : attrlist_build("type", type, nullptr, nullptr);
  attrlist w = nullptr;
  // An attribute name with no values asks for that attribute whatever it holds.
  for (const char* a : wanted) attrlist_add(&w, a, nullptr);
  errinfo* e = resdb_query(db, q, w, RESDB_MAXANSWERS, out);
  attrlist_free(q);
  attrlist_free(w);
  if (e) {
    err_print(e);
    reslist_free(*out);
    *out = nullptr;
    return -1;
  }
  return 0;
}

// Here, unlike in tool_query, an empty answer is a failure. The type information is joined to the
// first resource only; on success the caller frees both *res and *typed.
int tool_typed_resource(resdb* db, const char* type, const char* name, const std::vector<const char*>& wanted,
                        reslist** res, resinfo** typed) {
  *typed = nullptr;
  if (tool_query(db, type, name, wanted, res) != 0 || !*res) return -1;
  attrlist t = attrlist_build("type", type, nullptr, nullptr);
  resinfo* info = info_get(db, t);
  attrlist_free(t);
  *typed = resinfo_get(info, (*res)->attrs);
  resinfo_free(info);
  if (!*typed) {
    printinfo("Cannot find info\n");
    reslist_free(*res);
    *res = nullptr;
    return -1;
  }
  return 0;
}

// Appends nothing for a missing or empty server, so no -s with an empty value reaches the command.
void tool_server_piece(const tool_args& a, int server_opt, std::vector<std::string>* argv) {
  if (a.given(server_opt) && !a.values[server_opt].empty()) argv->insert(argv->end(), {"-s", a.values[server_opt]});
}

// Replaces all values of an attribute by one. For an attribute already in the list, empty or null
// text leaves it there without a value.
void tool_set(attrlist* list, const char* name, const char* text) {
  if (attr* a = attrlist_find(*list, name)) {
    // The pointer is overwritten at once, so the attribute does not keep the freed list when there
    // is no new text.
    a->values = vallist_free(a->values);
    if (text && *text) a->values = val_new(text);
    return;
  }
  attrlist_set(list, name, text);
}

// values must not be the attribute's own list, because the old values are freed before the new
// ones are copied.
void tool_setlist(attrlist* list, const char* name, const val* values) {
  if (attr* a = attrlist_find(*list, name)) {
    a->values = vallist_free(a->values);
    a->values = vallist_dup(values);
    return;
  }
  attrlist_setlist(list, name, values);
}

// Gives the first value only, or null if the attribute is missing or has none. The text belongs to
// the list and must not be used after the list is freed.
const char* tool_attr(const attr* list, const char* name) {
  const attr* a = attrlist_find(list, name);
  return a && a->values ? a->values->text : nullptr;
}

void tool_close(resdb* db) {
  if (db) RESDB_CLOSE(db);
}

// Returns true when the value must not be used, and has then already told the user. Null and empty
// values pass.
bool tool_refuse_dash(const char* what, const char* value) {
  if (!value || value[0] != '-') return false;
  printinfo("%s %s begins with '-'; not passed on\n", what, value);
  return true;
}

// The pointers borrow the strings of argv, which outlive the call because run_command waits for
// the child to end.
int32_t run_argv(const std::vector<std::string>& argv) {
  std::vector<char*> v;
  for (const std::string& s : argv) v.push_back(const_cast<char*>(s.c_str()));
  v.push_back(nullptr);
  return run_command(v.data());
}

// Returns the child's exit code from 0 to 255, or -1 if it could not be started, did not exit
// normally or could not be waited for. An empty command counts as success.
extern "C" int32_t run_command(char** argv) {
  if (!argv || !argv[0]) {
    printerr("no command to execute in %s\n", "");
    return 0;
  }
  const int32_t pid = spawn(2, argv, nullptr, nullptr, nullptr);
  if (pid <= 0) {
    hb_dprintf(1, "could not spawn %s! Returning %d", argv[0], -1);
    return -1;
  }
  int32_t status = 0;
  int32_t r;
  while ((r = waitchild(pid, &status, 1)) == 0) delay(2000);
  hb_dprintf(1, "received %ld from waitchild.\n", static_cast<long>(r));
  // Remains -1 if waitchild ended the loop with anything but the child's own id.
  int32_t result = -1;
  if (r == pid) {
    // A nonzero low byte means the child did not exit by itself. The exit code is in the byte
    // above: status 0x0300 gives 3, while an end by signal 9 gives -1.
    const bool normal = (status & 0xff) == 0;
    result = normal ? (status >> 8) & 0xff : -1;
    hb_dprintf(1, "process %lu %s exited.  Returning %d.\n", static_cast<unsigned long>(pid),
               normal ? "has" : "has not", result);
  } else {
    hb_dprintf(1, "exit status of process %lu could not be determined. Returning %d.\n",
               static_cast<unsigned long>(pid), result);
  }
  return result;
}

// A table of function pointers that is not const, so its entries can be replaced while the program
// runs.
tool_ss_source tool_ss_fetch = {fetchss_ids, fetchss_id, fetchss_prev};

// The XDR routine goes first because it works through the members of the record, which free then
// releases. The other three functions keep the same order.
void tool_free_ss_lst(ss_lst* l) {
  if (!l) return;
  xdr_ss_lst(&__xdr, l);
  free(l);
}
// Null is accepted, so label_device can pass on a lookup that found nothing or was not made.
void tool_free_vol_lst(vol_lst* l) {
  if (!l) return;
  xdr_vol_lst(&__xdr, l);
  free(l);
}
void tool_free_ss(ss_t* s) {
  if (!s) return;
  xdr_ss_t(&__xdr, s);
  free(s);
}
void tool_free_vol(vol_t* v) {
  if (!v) return;
  xdr_vol_t(&__xdr, v);
  free(v);
}
