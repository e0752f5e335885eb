// The recover side of a module: the save stream is read record by record,
// files are chosen by path prefix, mapped, and recovered or compared by the
// module of their save record; existing files are skipped, overwritten or
// renamed by the existing-file answer; data not wanted is read past.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cbx/fileattr.h"
#include "cbx/timeconv.h"
#include "cbx/util.h"
#include "hostbase/errinfo.h"
#include "internal.h"
#include "ntshim/win32files.h"

namespace xfer {

// Reads one item of the chunk stream: a bool telling whether a chunk follows, then a counted byte
// string of at most max bytes. Gives 1 with *n set, 0 at the end mark, -1 when the bool cannot be
// read and -2 when the bytes cannot. *n is untouched unless the result is 1, so look at the result
// first. buf must not be null, or xdr_bytes would allocate a buffer of its own.
int32_t read_chunk(XDR* xdrs, char* buf, uint32_t max, uint32_t* n) {
  bool_t more = FALSE;
  if (!xdr_bool(xdrs, &more)) return -1;
  if (!more) return 0;
  u_int len = 0;
  if (!xdr_bytes(xdrs, &buf, &len, max)) return -2;
  *n = len;
  return 1;
}

// Reads past the data of a record nobody wants, checksum included, so that the stream stands at
// the next record. The form is taken from the attribute word and sf_magic; with a null attr the
// data is taken to be a chunk stream. A result of 0 means the place in the stream is lost, which
// the callers here turn into ASM_FATAL or a raised status.
int32_t skip_data(asm_io* io, sfhead* sfh, const uint32_t* attr) {
  int32_t whole = 0;
  if (attr && (*attr & ASM_ATTR_SECTIONS)) whole = sfh->sf_magic == SF_MAGIC_CLEAR ? 1 : 2;
  return consume_filedata(io->xdrs, 1, whole);
}

namespace {

// recover_sr tests this attribute bit before it calls a row's function: such a record is named at
// verbosity 2 and then read past.
constexpr uint32_t kNoData = 0x08000000u;
// Counts bytes without the NUL, so the longest accepted name just fills a 1560-byte buffer.
// make_rename_name keeps its new names within the same limit.
constexpr size_t kNameMax = 1559;

// Message set 1 of the catalog, with def as the built-in text. The answer letters come through
// here too, so what the user types may differ from the letters the code works with.
const char* set1(int32_t n, const char* def) { return vdcatgets(Catd, 1, n, def); }

asm_t* state_of(asm_io* io) { return io && io->asmp ? io->asmp : asm_state(); }


bool exists(const char* name) { return utf8_access(name, 0) == 0; }

// A name from the stream that may be written: no ".." component, no NUL
// or control bytes, at most 1559 bytes.
bool acceptable_name(const char* n) {
  size_t len = std::strlen(n);
  if (len == 0 || len > kNameMax) return false;
  size_t start = 0;
  // The loop runs one step past the last byte so that the final component is checked like the
  // others. For "a\.." the length is 4; at i = 4 start is 2, the difference is 2 and both bytes
  // are dots, so the name is refused. "a..b" passes, since its dots are not a whole component.
  for (size_t i = 0; i <= len; ++i) {
    // Unsigned, because with a signed char the bytes from 0x80 up would be negative and every
    // non-ASCII UTF-8 name would be refused as holding control bytes.
    unsigned char c = static_cast<unsigned char>(n[i]);
    if (i < len && (c < 0x20 || c == 0x7F)) return false;
    if (i == len || c == '\\' || c == '/') {
      if (i - start == 2 && n[start] == '.' && n[start + 1] == '.') return false;
      start = i + 1;
    }
  }
  return true;
}

// The console streams are opened at the first question and kept for later ones. They go back to
// null when opening or reading fails, so the next question opens the console anew.
FILE* g_con_in = nullptr;
FILE* g_con_out = nullptr;

}  // namespace

// The piece form's end marker is one word shorter than the whole form's:
// its length word still precedes the checksum.
bool read_checksum(XDR* xdrs, int32_t whole, uint32_t* sum) {
  return whole ? xdr_checksum(xdrs, sum) != 0 : savefile_fini(xdrs, 0, sum) != 0;
}

// Internal form: the rest of the sections of the handle's file.
int32_t consume_filedata(asm_io* io, save_handle* h) {
  // Flag 0 leaves the checksum in the stream; whoever finishes the handle's record still has to
  // read it.
  return consume_filedata(io->xdrs, 0, h->whole_sections ? 1 : 2);
}

}  // namespace xfer

using namespace xfer;

extern "C" {

// whole: 0 the chunk stream, 1 sections read whole, 2 sections in pieces.
XFER_EXPORT int32_t consume_filedata(XDR* xdrs, int32_t checksum_flag, int32_t whole) {
  if (whole == 0) {
    // Kept out of the stack and separate for each thread. The bytes are thrown away, so each chunk
    // overwrites the last one.
    static thread_local char chunk[9000];
    for (;;) {
      bool_t more = FALSE;
      if (!xdr_bool(xdrs, &more)) {
        hb_dprintf(1, "xdr bool failed\n");
        return 0;
      }
      if (!more) break;
      // xdr_bytes fills the buffer that p points to; a null p would make it allocate memory for
      // every chunk.
      char* p = chunk;
      u_int n = 0;
      if (!xdr_bytes(xdrs, &p, &n, sizeof chunk)) {
        hb_dprintf(1, "xdr bytes failed\n");
        return 0;
      }
    }
  } else {
    // The section buffer is described by three fields of the state, handed over by address, so one
    // buffer can serve section after section.
    asm_t* a = asm_state();
    for (;;) {
      asdf_hdr* sec = nullptr;
      if (!asdf_read_section(xdrs, whole == 1, &sec, &a->pri_alloc, &a->pri_start, &a->pri_size)) {
        hb_dprintf(1, "xdr asdf hdr failed\n");
        return 0;
      }
      // A section type below 256 closes the list. That section has been read already, so the
      // checksum comes next.
      if (sec->type < 256) break;
    }
  }
  // Callers that read the checksum themselves pass 0. Here only the success of the read decides
  // the result, and the two section forms go through read_checksum because their end markers
  // differ.
  if (checksum_flag) {
    checksum sum = 0;
    if (!(whole ? read_checksum(xdrs, whole == 1, &sum) : xdr_checksum(xdrs, &sum))) {
      printerr("%s", msg(208, "xdr checksum failed\n"));
      return 0;
    }
  }
  return 1;
}

// Turns the typed line into one of the letters Y, y, N, n, R, r in line[0] and returns 1, or
// reports it and returns 0 so that the caller asks again. An empty line stands for the current
// answer, or 'n' when none is set. The buffer needs room for two bytes even then, as line[1] is
// written.
XFER_EXPORT int32_t check_response(char* line) {
  asm_t* a = asm_state();
  if (line[0] == '\n' || line[0] == '\0') {
    line[0] = a->iflg ? a->iflg : 'n';
    line[1] = '\0';
    return 1;
  }
  static const struct {
    int32_t n;
    char c;
    const char* text;
  } kLetters[] = {{38, 'Y', "Y"}, {39, 'y', "y"}, {40, 'N', "N"}, {41, 'n', "n"}, {42, 'R', "R"}, {43, 'r', "r"}};
  // Catalog letters are tried before the built-in ones, so a translated letter wins where both
  // could match. Just the first byte counts: if message 39 were "o", the line "oui" would become
  // 'y'.
  for (const auto& l : kLetters) {
    const char* t = set1(l.n, l.text);
    if (t[0] && line[0] == t[0]) {
      line[0] = l.c;
      return 1;
    }
  }
  if (std::strchr("NRYnry", line[0]) && line[0]) return 1;
  size_t n = std::strlen(line);
  if (n) line[n - 1] = '\0';
  printerr(msg(167, "unknown response `%s'\n"), line);
  return 0;
}

// Finds a free name by marking the last component with a tilde. "d\foo" tries "d\~foo", then
// "d\~0foo" up to "d\~9foo"; "d\~3foo" goes on with "d\~4foo", and "d\~9foo" has no successor. A
// closing backslash is put back on the new name. The result comes from malloc and belongs to the
// caller; it is null when no name can be given.
XFER_EXPORT char* make_rename_name(const char* name) {
  std::string n = name;
  bool slash = !n.empty() && n.back() == '\\';
  if (slash) n.pop_back();
  size_t cut = n.find_last_of("\\/");
  std::string dir = cut == std::string::npos ? "" : n.substr(0, cut + 1);
  std::string last = cut == std::string::npos ? n : n.substr(cut + 1);
  // The component without its tilde prefix, and the first digit to try.
  std::string base = last;
  // -1 stands for a bare tilde without a digit. A name that already has the bare tilde starts at
  // 0, and one with a digit starts at the next digit.
  int digit = -1;
  if (base.size() >= 2 && base[0] == '~' && std::isdigit(static_cast<unsigned char>(base[1]))) {
    digit = base[1] - '0' + 1;
    base = base.substr(2);
  } else if (!base.empty() && base[0] == '~') {
    digit = 0;
    base = base.substr(1);
  }
  for (int d = digit; d <= 9; ++d) {
    std::string cand = dir + "~" + (d < 0 ? "" : std::string(1, static_cast<char>('0' + d))) + base;
    if (slash) cand += '\\';
    // Later candidates are never shorter than this one, so there is no point in trying them.
    if (cand.size() > kNameMax) break;
    if (exists(cand.c_str())) continue;
    char* r = static_cast<char*>(std::malloc(cand.size() + 1));
    if (!r) break;
    std::memcpy(r, cand.c_str(), cand.size() + 1);
    return r;
  }
  // Every candidate exists (or none fits): no new name, so nothing is ever
  // written over an existing file.
  printerr(msg(209, "%s: cannot rename\n"), name);
  return nullptr;
}

// Puts the question to whoever can answer: the stream in cfp when one is set, with the question
// going to stderr behind Conflict_prefix, else the console. The question is repeated until
// check_response accepts the line. 'E' means that no answer could be had, which checkfile treats
// as a skip.
XFER_EXPORT char ask_existing_file(const char* name) {
  asm_t* a = asm_state();
  char line[258];
  if (a->cfp) {
    FILE* cfp = static_cast<FILE*>(a->cfp);
    do {
      if (std::fprintf(stderr, "%s%s\n", Conflict_prefix, name) < 0 || std::fflush(stderr) != 0) {
        hb_dprintf(1, "EOF on fprintf & fflush\n");
        // The stream is closed and forgotten at its first failure, so later questions go to the
        // console instead of failing again.
        std::fclose(cfp);
        a->cfp = nullptr;
        return 'E';
      }
      if (!std::fgets(line, 257, cfp)) {
        hb_dprintf(1, "NULL on Cfp fgets\n");
        std::fclose(cfp);
        a->cfp = nullptr;
        return 'E';
      }
    } while (!check_response(line));
    return line[0];
  }
  if (!g_con_in && open_console(&g_con_in, &g_con_out) != 0) {
    g_con_in = g_con_out = nullptr;
    printerr(msg(168, "cannot open %s\n"), "CON");
    return 'E';
  }
  do {
    // The letter shown in brackets is the one check_response puts in for an empty line, so both
    // must use the same default of 'n'.
    char shown = a->iflg ? a->iflg : 'n';
    int32_t num = 0;
    switch (shown) {
      case 'Y': num = 38; break;
      case 'y': num = 39; break;
      case 'N': num = 40; break;
      case 'n': num = 41; break;
      case 'R': num = 42; break;
      case 'r': num = 43; break;
      default: printerr(msg(166, "I18N of Interactflag unknown flag %c\n"), shown);
    }
    static const char* const kShown[] = {"Y", "y", "N", "n", "R", "r"};
    // Messages 38 to 43 stand in the order of kShown, so 'y' gives 39 and index 1. An unknown flag
    // leaves num at 0 and is shown as it is.
    const char* letter = num ? set1(num, kShown[num - 38]) : nullptr;
    std::fprintf(g_con_out, set1(46, "%s file exists, overwrite (n, y, N, Y) or rename (r, R) [%c]? "), name,
                 letter && letter[0] ? letter[0] : shown);
    std::fflush(g_con_out);
    if (!std::fgets(line, 257, g_con_in)) {
      close_console();
      g_con_in = g_con_out = nullptr;
      return 'E';
    }
  } while (!check_response(line));
  return line[0];
}

// Settles what happens to a name that may be taken: 0 when nothing is there, 1 to overwrite, -1 to
// leave the file alone. An override's own result is passed on unchanged. A rename frees *namep and
// puts a new malloc'd name there, so the name passed in must be from the heap and the caller must
// not go on using its old pointer.
XFER_EXPORT int32_t checkfile(char** namep, uint32_t* attr) {
  (void)attr;
  asm_t* a = asm_state();
  // After a rename the loop starts again with the new name, which is tested like the first one; it
  // ends with 0 once the name is free.
  for (;;) {
    char* name = *namep;
    char expanded[1560];
    const char* target = name;
    // A registry name is tested at the file it stands for, while messages and renames keep working
    // on the name itself.
    if (std::strncmp(name, "REGISTRY:", 9) == 0 && expand_registry_path(name, expanded)) target = expanded;
    struct stat st;
    std::string native = native_path(target);
    // lstat does not follow links, so a symbolic link counts as an existing file even when its
    // target is gone.
    if (native.empty() || lstat(native.c_str(), &st) != 0) return 0;
    auto* ov = static_cast<asm_override*>(a->override_rec);
    char answer = a->iflg ? a->iflg : 'n';
    // An override is asked only while the answer is a small letter; the capital answers stand for
    // all files and are carried out below. The proposed name may be null and is freed right after
    // the call.
    if (ov && ov->existing && std::islower(static_cast<unsigned char>(answer))) {
      char* proposed = make_rename_name(name);
      int32_t r = ov->existing(namep, proposed, 0);
      std::free(proposed);
      return r;
    }
    if (answer == 'N') {
      if (Vflag >= 1) printerr(set1(11, "%s: file exists, skipping\n"), name);
      return -1;
    }
    if (answer == 'Y') {
      if (Vflag >= 1) printerr(set1(12, "%s: file exists, overwriting\n"), name);
      return 1;
    }
    bool ask = answer != 'R';
    // In this mode a file that already ends in the suffix is not renamed unasked. With the default
    // ".R", "foo.R" is compared from offset 3, matches, and leads to the question.
    if (answer == 'R' && a->modprog) {
      const char* sfx = a->sufx[0] ? a->sufx : ".R";
      size_t nl = std::strlen(name), sl = std::strlen(sfx);
      if (nl >= sl && std::strcmp(name + nl - sl, sfx) == 0) ask = true;
    }
    if (!ask) {
      char* nn = make_rename_name(name);
      if (!nn) return -1;
      if (Vflag >= 1) printerr(set1(13, "%s: file exists, renaming to %s\n"), name, nn);
      std::free(*namep);
      *namep = nn;
      continue;
    }
    char c = ask_existing_file(name);
    if (c == 'E') return -1;
    // The answer becomes the current flag. A capital N, Y or R thereby settles later files too,
    // while a small letter is merely the default shown at the next question.
    a->iflg = c;
    if (c == 'N' || c == 'n') {
      if (Vflag >= 1) printerr(set1(15, "skipping recover of %s\n"), name);
      return -1;
    }
    if (c == 'R' || c == 'r') {
      char* nn = make_rename_name(name);
      if (!nn) return -1;
      if (Vflag >= 1) printerr(set1(16, "renaming %s to %s\n"), name, nn);
      std::free(*namep);
      *namep = nn;
      continue;
    }
    if (Vflag >= 1) printerr(set1(14, "overwriting %s\n"), name);
    return 1;
  }
}

// With an override the password and the result are entirely its own. Otherwise buf is left as an
// empty string, provided it has room for the NUL, and the result is 0.
XFER_EXPORT int32_t get_password(char* buf, int32_t size, const char* file) {
  auto* ov = static_cast<asm_override*>(asm_state()->override_rec);
  if (ov && ov->password) return ov->password(buf, size, file);
  if (file) printerr(msg(169, "Password for file %s: "), file);
  else printerr("%s", msg(170, "Password to encode: "));
  if (buf && size > 0) buf[0] = '\0';
  return 0;
}

XFER_EXPORT void report_bad_password(const char* file) {
  auto* ov = static_cast<asm_override*>(asm_state()->override_rec);
  if (ov && ov->bad_password) {
    ov->bad_password(file);
    return;
  }
  printerr(msg(172, "Incorrect password for file %s\n"), file);
}

// Copies the callbacks and words below into a record owned by the state, so the caller's record
// need not outlive the call, though what its pointers lead to must. The state's record is
// allocated once and reused by later calls. A null rec leaves the callbacks as they are.
XFER_EXPORT void* setoverride(const asm_override* rec) {
  asm_t* a = asm_state();
  if (!a->override_rec) a->override_rec = std::calloc(1, sizeof(asm_override));
  auto* o = static_cast<asm_override*>(a->override_rec);
  if (!o || !rec) return rec ? rec->w9 : nullptr;
  o->existing = rec->existing;
  o->w3 = rec->w3;
  o->password = rec->password;
  o->bad_password = rec->bad_password;
  o->w7 = rec->w7;
  o->w8 = rec->w8;
  o->w9 = rec->w9;
  return rec->w9;
}

// Replaces the prefix mapfrom of *namep by mapto, freeing the old name. With "C:\src\" and
// "D:\dst\", "C:\src\a.c" becomes "D:\dst\a.c", and "C:\src" becomes "D:\dst\". A name outside the
// prefix is left alone and still counts as success; 0 means out of memory, with the old name still
// in place.
XFER_EXPORT int32_t map_name(char** namep, int32_t file) {
  asm_t* a = asm_state();
  if (!a->mapfrom || !a->mapto) return 1;
  const char* n = *namep;
  size_t fl = static_cast<size_t>(a->mapfromlen);
  // A directory's own record names the source without the backslash.
  std::string with = n;
  if (std::strncmp(with.c_str(), a->mapfrom, fl) != 0) {
    if (with.size() + 1 == fl && std::strncmp(a->mapfrom, with.c_str(), with.size()) == 0) with += '\\';
    else return 1;
  }
  std::string out = std::string(a->mapto) + (with.c_str() + fl);
  char* c = static_cast<char*>(std::malloc(out.size() + 1));
  if (!c) {
    printerr(msg(200, "out of memory for mapping %s\n"), n);
    return 0;
  }
  std::memcpy(c, out.c_str(), out.size() + 1);
  if (Vflag >= 2) {
    if (file) std::fprintf(stderr, msg(201, "%s: mapping `%s' to `%s'\n"), getMyname(), n, c);
    else std::fprintf(stderr, msg(202, "%s: mapping hardlink target `%s' to `%s'\n"), getMyname(), n, c);
  }
  // n is the old name itself, so it can be freed only after the trace lines above have printed it.
  std::free(*namep);
  *namep = c;
  return 1;
}

// Runs one record through its handle: directories, init, data by fn, then fini. fn returns nothing
// and reports trouble by raising h.status. Whichever way it goes, the record's data must be taken
// from the stream, or the next record header would be read from the middle of it.
XFER_EXPORT int32_t recover_with(asm_io* io, sfhead* sfh, uint32_t* attr,
                                 void (*fn)(asm_io*, sfhead*, uint32_t*, save_handle*)) {
  int32_t dirs = createdirs(sfh->sf_rec.sr_name);
  if (dirs < 0) {
    skip_data(io, sfh, attr);
    return ASM_WARN;
  }
  save_handle h;
  init_recover_handle(io, sfh, attr, &h);
  if (h.status == ASM_DONE) {
    fn(io, sfh, attr, &h);
    fini_recover_handle(io, sfh, attr, &h, dirs);
  } else {
    // fini_recover_handle is not called on this path, so the descriptor and the strings of the
    // handle are released here by hand.
    if (!skip_data(io, sfh, attr)) raise_status(&h, ASM_FATAL);
    if (h.fd >= 0) CloseHandle(h.fd);
    std::free(h.security);
    std::free(h.case_name);
    std::free(h.stream_name);
  }
  return h.status;
}

// Writes the chunk stream to the handle's file and stops at the end mark, leaving the checksum
// unread. A broken stream is fatal; a failed write spoils this file alone, because the remaining
// chunks are still read.
XFER_EXPORT void uasm_recover_data(asm_io* io, sfhead* sfh, uint32_t* attr, save_handle* h) {
  (void)attr;
  static thread_local char chunk[9000];
  for (;;) {
    uint32_t n = 0;
    int32_t got = read_chunk(io->xdrs, chunk, sizeof chunk, &n);
    if (got < 0) {
      printerr("%s", got == -1 ? msg(100, "xdr bool failed -- bad save stream\n")
                               : msg(101, "xdr bytes failed -- bad save stream\n"));
      raise_status(h, ASM_FATAL);
      return;
    }
    if (got == 0) return;
    // Nothing is to be written, but the chunks are still read one by one to reach the end mark.
    if (h->skip_rest || h->fd < 0) continue;
    size_t done = 0;
    while (done < n) {
      // write may take less than it was given. If 4096 of 9000 bytes go out, the next round writes
      // the remaining 4904 from chunk + 4096. An interrupted call is simply repeated.
      ssize_t w = ::write(h->fd, chunk + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // A write that returns 0 sets no errno, so the text for a full disk is used.
        printerr(msg(13, "write failed to %s: %s\n"), sfh->sf_rec.sr_name, std::strerror(w < 0 ? errno : ENOSPC));
        file_failed(h);
        if (!consume_filedata(io->xdrs, 0, 0)) raise_status(h, ASM_FATAL);
        return;
      }
      done += static_cast<size_t>(w);
      h->offset += w;
    }
  }
}

XFER_EXPORT int32_t default_recover(asm_io* io, sfhead* sfh, uint32_t* attr) {
  if (*attr & ASM_ATTR_SECTIONS) return recover_with(io, sfh, attr, asdf_recover_sections);
  return recover_with(io, sfh, attr, uasm_recover_data);
}

// Checks a saved record against the file on disk. The same section reader serves recover and
// compare; the handle set up for comparing makes the difference. A file that differs gives
// ASM_WARN, not a fatal status, so the run goes on with the next record.
XFER_EXPORT int32_t default_compare(asm_io* io, sfhead* sfh, uint32_t* attr) {
  const char* name = sfh->sf_rec.sr_name;
  if (!(*attr & ASM_ATTR_SECTIONS)) {
    printerr(msg(203, "Can't verify pre-Corbelin 4.1 save stream for %s\n"), name);
    skip_data(io, sfh, attr);
    return ASM_WARN;
  }
  save_handle h;
  init_compare_handle(io, sfh, attr, &h);
  asm_stat st{};
  if (getstats(name, &st) != 0) {
    printerr(msg(204, "Unable to stat file %s: %s"), name, std::strerror(errno));
    skip_data(io, sfh, attr);
    return ASM_WARN;
  }
  // Time and size stay 0 when the record's attributes cannot be decoded; the attribute word itself
  // is known from the caller.
  dosfattr rec{*attr, 0, 0};
  dosattr da{};
  if (getua(&sfh->sf_rec, &da)) {
    rec.mtime = da.fattr.mtime;
    rec.size = da.fattr.size;
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_dosattr), reinterpret_cast<char*>(&da));
  }
  compare_dosattr(&st, &rec.attrs, &h);
  open_for_compare(io, sfh, attr, &h);
  asdf_recover_sections(io, sfh, attr, &h);
  // Data read so far shorter than the file: the file grew.
  if (!h.differs && !h.skip_rest && h.fd >= 0 && !(*attr & ASM_ATTR_NTSTREAM)) {
    char c;
    if (::read(h.fd, &c, 1) == 1) h.differs = 1;
  }
  // The findings fall into two groups, kind or time on one side and contents or size on the other,
  // and the message depends on whether one or both are set.
  bool meta = h.kind_changed || h.time_changed;
  bool data = h.differs || h.size_changed;
  if (meta && data) printerr(msg(205, "%s has been modified since save.\n"), name);
  else if (meta) printerr(msg(206, "%s has been changed since save.\n"), name);
  else if (data) printerr(msg(207, "DATA MISMATCH FOR %s.\n"), name);
  if (meta || data) raise_status(&h, ASM_WARN);
  h.skipped = 0;
  fini_recover_handle(io, sfh, attr, &h, 0);
  return h.status;
}

// Finds the row of functions for a record and calls its compare function in mode 'v', its recover
// function otherwise. A record without a module list takes the default row. Each way out that does
// not hand the record on reads its data past first.
XFER_EXPORT int32_t recover_sr(asm_io* io, sfhead* sfh, void* attrrec) {
  asm_t* a = state_of(io);
  auto* attr = static_cast<uint32_t*>(attrrec);
  const char* name = sfh->sf_rec.sr_name;
  const asm_rrow* row = nullptr;
  const char* modname = nullptr;
  if (!sfh->sf_rec.sr_ar) {
    row = *getDefaultrfuncs();
  } else {
    // Every name in the list must have a row. The last one supplies the functions; an unknown
    // module, or an earlier one with a chunkfilter, sends the whole record to external_recover. So
    // after the loop row is set.
    for (asmrec* n = sfh->sf_rec.sr_ar; n; n = n->next) {
      if (!n->names || !n->names->name) {
        printerr(msg(197, "no ASM id found for %s\n"), name);
        skip_data(io, sfh, attr);
        return ASM_WARN;
      }
      const asm_rrow* r = nullptr;
      for (const asm_rrow* c = *getAsmrfuncs(); c; c = c->next)
        if (std::strcmp(c->name, n->names->name) == 0) {
          r = c;
          break;
        }
      if (!r || (n->next && r->chunkfilter)) return external_recover(io, sfh, r ? r->chunkfilter : nullptr);
      if (!n->next) {
        row = r;
        modname = n->names->name;
      }
    }
  }
  if (!modname) modname = row ? row->name : "asm";
  const char* mode = a->mode == 'v' ? "-c" : "-r";
  if (*attr & kNoData) {
    if (Vflag >= 2) printerr("%s %s %s%s\n", modname, mode, name, "");
    return skip_data(io, sfh, attr) ? ASM_DONE : ASM_FATAL;
  }
  if (Vflag >= 1) {
    if (row == *getDefaultrfuncs() && Vflag < 2) printerr("%s%s%s\n", "", name, "");
    else printerr("%s %s %s%s\n", modname, mode, name, "");
  }
  asm_recover_fn fn = a->mode == 'v' ? row->compare : row->recover;
  // With nflg the names are listed above but no data is recovered; a row without the wanted
  // function is handled alike.
  if (a->nflg || !fn) return skip_data(io, sfh, attr) ? ASM_DONE : ASM_FATAL;
  return fn(io, sfh, attr);
}

// Works through the stream until a header without sf_more, a fatal status or Quit. status keeps
// the worst result so far by std::max, which relies on ASM_DONE, ASM_WARN and ASM_FATAL rising in
// that order.
XFER_EXPORT int32_t recover_records(asm_io* io, char** paths) {
  asm_t* a = state_of(io);
  int32_t status = ASM_DONE;
  io->xdrs->x_op = XDR_DECODE;
  sfhead sfh{};
  bool have = false;
  for (;;) {
    // The previous header is freed here, so that each continue below is covered as well; a break
    // leaves the last one to the code after the loop.
    if (have) {
      set_recover_record(nullptr);
      xdr_free(reinterpret_cast<xdrproc_t>(xdr_sfhead), reinterpret_cast<char*>(&sfh));
      have = false;
    }
    // XDR allocates a string when its pointer is null and otherwise writes into what the pointer
    // names, so the freed pointers of the last record must be cleared.
    sfh = sfhead{};
    if (!xdr_sfhead(io->xdrs, &sfh)) {
      printerr("%s", msg(195, "invalid save stream\n"));
      // A header that fails halfway may already own strings. have is still false, so they are not
      // freed a second time after the loop.
      xdr_free(reinterpret_cast<xdrproc_t>(xdr_sfhead), reinterpret_cast<char*>(&sfh));
      status = ASM_FATAL;
      break;
    }
    have = true;
    if (!sfh.sf_more) break;
    if (Quit) {
      status = ASM_FATAL;
      break;
    }
    dosattr da{};
    bool attrs_ok = getua(&sfh.sf_rec, &da) != 0;
    uint32_t* attr = &da.fattr.attrs;
    // An empty name from the heap, since xdr_free and map_name free this pointer like any other
    // name.
    if (!sfh.sf_rec.sr_name) sfh.sf_rec.sr_name = static_cast<char*>(std::calloc(1, 1));
    // map_name may free this string, so saved is used for the choice below and for records not
    // chosen, never after a mapping.
    const char* saved = sfh.sf_rec.sr_name;
    // Without paths every record is wanted. A path is a plain prefix of the saved name, so "C:\a"
    // also chooses "C:\abc".
    bool selected = !paths || !paths[0];
    for (char** p = paths; !selected && p && *p; ++p)
      if (std::strncmp(saved, *p, std::strlen(*p)) == 0) selected = true;
    if (!attrs_ok) {
      status = std::max(status, ASM_WARN);
      if (!consume_filedata(io->xdrs, 1, sfh.sf_magic == SF_MAGIC_CLEAR ? 1 : 0)) status = ASM_FATAL;
      if (status == ASM_FATAL) break;
      continue;
    }
    int32_t r;
    // Mapping comes before the name check, so that acceptable_name judges the name that will
    // really be written.
    if (selected && a->mapfrom && !map_name(&sfh.sf_rec.sr_name, 1)) {
      r = skip_data(io, sfh.sf_rec.sr_name ? &sfh : &sfh, attr) ? ASM_WARN : ASM_FATAL;
    } else if (selected && !acceptable_name(sfh.sf_rec.sr_name)) {
      std::fprintf(stderr, "%s: refusing to recover the unsafe name `%s'\n", getMyname(), sfh.sf_rec.sr_name);
      r = skip_data(io, &sfh, attr) ? ASM_WARN : ASM_FATAL;
    } else if (selected) {
      std::strncpy(a->name, sfh.sf_rec.sr_name, sizeof a->name - 1);
      a->name[sizeof a->name - 1] = '\0';
      if (Vflag >= 2) std::fprintf(stderr, "%s: %s%s\n", getMyname(), sfh.sf_rec.sr_name, "");
      set_recover_record(&da.fattr);
      r = recover_sr(io, &sfh, attr);
      set_recover_record(nullptr);
    } else {
      if (Vflag >= 2) std::fprintf(stderr, msg(196, "%s: skipping %s%s\n"), getMyname(), saved, "");
      r = skip_data(io, &sfh, attr) ? ASM_DONE : ASM_FATAL;
    }
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_dosattr), reinterpret_cast<char*>(&da));
    status = std::max(status, r);
    if (status == ASM_FATAL) break;
  }
  if (have) xdr_free(reinterpret_cast<xdrproc_t>(xdr_sfhead), reinterpret_cast<char*>(&sfh));
  if (free_asmport(0) == 0) status = std::max(status, ASM_WARN);
  return status;
}

}  // extern "C"
