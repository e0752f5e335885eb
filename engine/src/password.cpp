// The password modules pw1 and pw2, their sections and the configuration
// file's password line.
//
// New streams store a verifier, never the password: a salted
// PBKDF2-HMAC-SHA256 text "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>"
// (16 bytes of salt, the first 32 derived bytes). The next 32 derived bytes
// are pw2's data key, so a verifier tells nothing about the data key. A
// stored text of at most 20 characters is the older prepared password and
// is compared as it is. pw2's XOR of the data is scrambling, not encryption.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hostbase/errinfo.h"
#include "hostbase/files.h"
#include "hostbase/paths.h"
#include "hostbase/sysdesc.h"
#include "internal.h"
#include "ntshim/files.h"
#include "password_internal.h"

using namespace xfer;

namespace {

// Guards saved files with a password in two forms: both put a text in front of the file's data
// that a recover checks against the key slot, and the second also XORs the data. On save, pw_data
// takes the text from save_verifier and writes it as a section; on recover it comes from a section
// or from the record's names and passes through check_password to matches. Both directions share
// the per-thread PwState, with its cached derivations and the data key in force. The check must
// run before the data is XORed, since it decides which key pw2_xor uses. The last functions read
// and rewrite the configuration file's password line.
constexpr char kPrefix[] = "pbkdf2-sha256$";
constexpr uint32_t kSaltBytes = 16;
constexpr uint32_t kHashBytes = 32;
constexpr uint32_t kDefaultIterations = 200000;
// Bounds the environment setting and also the count read from a stream, so a stored text cannot
// demand an endless derivation. It fits the int that the PBKDF2 call takes.
constexpr uint32_t kMaxIterations = 10000000;
constexpr int kMaxWrongAnswers = 5;
constexpr size_t kRecoverCache = 16;

// Bytes that held a secret are wiped before they are given back.
struct Secret {
  unsigned char k[kHashBytes]{};
  // A plain memset on memory about to die may be dropped by the compiler; OPENSSL_cleanse is not.
  ~Secret() { OPENSSL_cleanse(k, sizeof k); }
};

// The last derivation made for saving. It is reused while both the key slot and the iteration
// setting are unchanged, so a run over many files derives once.
struct SaveEntry {
  bool valid = false;
  char key[21]{};
  uint32_t iterations = 0;
  std::string verifier;
  Secret data;
};

// The outcome of one key tried against one verifier. Mismatches are kept too, so the same wrong
// key costs no second derivation; data is filled when match is true.
struct RecoverEntry {
  std::string verifier;
  char key[21]{};
  bool match = false;
  Secret data;
};

struct PwState {
  SaveEntry save;
  std::vector<RecoverEntry> seen;  // newest last, at most kRecoverCache
  bool data_on = false;            // pw2 data key of a verifier in force
  Secret data;
  // Raised at the start of each derive call, so failed derivations count as well.
  uint64_t derivations = 0;
  std::vector<std::string> inherited;  // keys read from the inherited descriptor
  bool inherited_read = false;
  // The Secret members wipe themselves; the plain arrays and strings do not and are wiped here.
  // Verifiers are left, as they are written to the stream anyway.
  ~PwState() {
    OPENSSL_cleanse(save.key, sizeof save.key);
    for (auto& e : seen) OPENSSL_cleanse(e.key, sizeof e.key);
    for (auto& s : inherited) OPENSSL_cleanse(s.data(), s.size());
  }
};

// One state per thread, so sessions on different threads share neither keys nor caches.
PwState& pw() {
  static thread_local PwState s;
  return s;
}

uint32_t iterations_setting() {
  const char* v = std::getenv("CBX_PW_ITERATIONS");
  if (!v || !*v) return kDefaultIterations;
  char* end = nullptr;
  unsigned long n = std::strtoul(v, &end, 10);
  // Trailing characters, zero and values above the maximum fall back to the default. "-1" does
  // too, because strtoul wraps it to a huge number.
  if (*end || n == 0 || n > kMaxIterations) return kDefaultIterations;
  return static_cast<uint32_t>(n);
}

std::string hex(const unsigned char* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // High half first: the byte 0x3f becomes "3f".
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// n counts output bytes, so 2 * n characters are read and the caller must have checked the length.
// Upper-case digits are refused, since hex writes none. On false, out may be partly filled.
bool unhex(const char* s, size_t n, unsigned char* out) {
  auto v = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < n; ++i) {
    int hi = v(s[2 * i]), lo = v(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

// 64 bytes of PBKDF2-HMAC-SHA256 of the prepared password.
bool derive(const char* key, const unsigned char* salt, uint32_t iterations, unsigned char* out64) {
  // The key ends at its first zero or after 20 characters, so the slot needs no zero within those
  // 20.
  ++pw().derivations;
  return PKCS5_PBKDF2_HMAC(key, static_cast<int>(strnlen(key, 20)), salt, kSaltBytes, static_cast<int>(iterations),
                           EVP_sha256(), 64, out64) == 1;
}

// The bound of 21 is enough to tell "longer than 20". A verifier has at least 113 characters (14 +
// 1 + 1 + 32 + 1 + 64), so it is never taken for a legacy text.
bool is_legacy(const char* stored) { return strnlen(stored, 21) <= 20; }

// Copies the key, so it stays in force when the cache entry it came from is dropped.
void set_data_key(const unsigned char* k) {
  std::memcpy(pw().data.k, k, kHashBytes);
  pw().data_on = true;
}

// Checks the key slot against a stored text; a matching verifier puts its
// data key in force, a matching legacy text the key slot itself.
bool matches(const char* stored) {
  const char* key = asm_state()->key;
  size_t kn = strnlen(key, 20);
  if (is_legacy(stored)) {
    size_t n = std::strlen(stored);
    // Lengths are compared first, so a stored "abc" does not match the key "abcd".
    if (n != kn || CRYPTO_memcmp(stored, key, n) != 0) return false;
    // With the data key off, pw2_xor falls back to the key slot, as legacy data needs.
    pw().data_on = false;
    return true;
  }
  // An empty slot cannot match a verifier, so no derivation is spent on it.
  if (kn == 0) return false;
  uint32_t iterations = 0;
  unsigned char salt[kSaltBytes], hash[kHashBytes];
  if (!xfer::parse_verifier(stored, &iterations, salt, hash)) return false;
  PwState& s = pw();
  for (auto& e : s.seen)
    if (e.verifier == stored && std::memcmp(e.key, key, 21) == 0) {
      // Even a cached match must set the key again: another file may have switched it since.
      if (e.match) set_data_key(e.data.k);
      return e.match;
    }
  unsigned char out[64];
  // The hash is the first half of out and is looked at after a successful derivation.
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  bool ok = derive(key, salt, iterations, out) && CRYPTO_memcmp(out, hash, kHashBytes) == 0;
  // New pairs go to the back, so the front is the oldest; a 17th pair pushes it out.
  if (s.seen.size() >= kRecoverCache) {
    OPENSSL_cleanse(s.seen.front().key, 21);
    s.seen.erase(s.seen.begin());
  }
  s.seen.emplace_back();
  RecoverEntry& e = s.seen.back();
  e.verifier = stored;
  std::memcpy(e.key, key, 21);
  e.match = ok;
  if (ok) {
    std::memcpy(e.data.k, out + kHashBytes, kHashBytes);
    set_data_key(e.data.k);
  }
  // The second half of out is the data key.
  OPENSSL_cleanse(out, sizeof out);
  return ok;
}

// Never returns null, so the result can go straight into a %s.
const char* rec_name(sfhead* sfh, save_handle* h) {
  if (sfh && sfh->sf_rec.sr_name) return sfh->sf_rec.sr_name;
  return h && h->name ? h->name : "";
}

// These bits mark a record as password protected. The section path clears its bit from *attr once
// the password is accepted.
constexpr uint32_t kPw1Bit = 0x02000000u;
constexpr uint32_t kPw2Bit = 0x04000000u;

// The data functions of the save rows.
void pw_data(save_context* sc, asm_stat* st, save_handle* h, bool two) {
  asm_t* a = asm_state();
  const char* name = h->name ? h->name : a->name;
  // Drops the key of an earlier file, so it cannot carry over when this file gets no verifier.
  if (two) pw().data_on = false;
  // Without a password the file is still saved, but with a warning and no password section.
  if (!a->key[0]) {
    printerr(msg(189, "%s: no password currently in force!\n"), name);
    raise_status(h, ASM_WARN);
    ++a->nwarnings;
  } else {
    const char* v = save_verifier();
    if (!v) {
      raise_status(h, ASM_FATAL);
      return;
    }
    // The section header is written in front of the data, its padding
    // behind it.
    const size_t n = std::strlen(v) + 1;
    // Leaves 64 bytes in front for the header and 8 behind for the padding. With 200000 iterations
    // the verifier has 118 characters, so n is 119 with its zero and the buffer 191 bytes.
    std::vector<char> text(64 + n + 8);
    std::memcpy(text.data() + 64, v, n);
    if (!asdf_output_section(sc->io->xdrs, text.data() + 64, static_cast<uint32_t>(n), two ? ASDF_PW2 : ASDF_PW1, h,
                             nullptr)) {
      raise_status(h, ASM_FATAL);
      return;
    }
    // save_verifier has just filled or confirmed save.data, so this key belongs to the text
    // written above.
    if (two) set_data_key(pw().save.data.k);
  }
  if (h->fd >= 0) {
    // Works on a copy, so the caller's attributes stay as they were.
    asm_stat dst = *st;
    if (sc->cur_attr) dst.attributes = sc->cur_attr->flags;
    asdf_save_data(sc, &dst, h);
  }
}

// Reads the keys handed to this process on the inherited descriptor
// named by ASMKEYFD (zero-separated texts), once.
void read_inherited() {
  PwState& s = pw();
  if (s.inherited_read) return;
  // Set before anything can fail, so a failed attempt is not repeated on this thread.
  s.inherited_read = true;
  const char* v = std::getenv("ASMKEYFD");
  if (!v) return;
  char* end = nullptr;
  long fd = std::strtol(v, &end, 10);
  // Descriptors 0 to 2 are the standard streams and are refused, as is a number with trailing
  // characters.
  if (*end || fd < 3 || fd > 1024) return;
  std::string all;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(static_cast<int>(fd), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Stops on end, error or once more than 65536 bytes are held; the block just read is then
    // dropped.
    if (n <= 0 || all.size() > 65536) break;
    all.append(buf, static_cast<size_t>(n));
  }
  OPENSSL_cleanse(buf, sizeof buf);
  ::close(static_cast<int>(fd));
  // The descriptor is closed now, so its number must not reach a child process or be read again.
  unsetenv("ASMKEYFD");
  size_t p = 0;
  while (p < all.size()) {
    // Empty texts keep their place, because keys are addressed by number: "a", zero, zero, "b"
    // gives "a", "" and "b". A last text without a zero counts too.
    size_t z = all.find('\0', p);
    if (z == std::string::npos) z = all.size();
    s.inherited.push_back(all.substr(p, z - p));
    p = z + 1;
  }
  OPENSSL_cleanse(all.data(), all.size());
}

}  // namespace

namespace xfer {

// salt needs room for 16 bytes and hash for 32. *iterations is set on success alone, while salt
// and hash may already be overwritten when false is returned.
bool parse_verifier(const char* text, uint32_t* iterations, unsigned char* salt, unsigned char* hash) {
  size_t pl = sizeof kPrefix - 1;
  if (!text || std::strncmp(text, kPrefix, pl) != 0) return false;
  const char* p = text + pl;
  uint64_t it = 0;
  int digits = 0;
  while (*p >= '0' && *p <= '9' && digits < 9) it = it * 10 + static_cast<uint32_t>(*p++ - '0'), ++digits;
  // At most nine digits are taken, so the sum cannot overflow; a tenth digit stands where '$' must
  // be and fails here.
  if (digits == 0 || *p != '$' || it == 0 || it > kMaxIterations) return false;
  ++p;
  // What follows the count must be exactly 97 characters: 32, a '$' and 64. The length test comes
  // first, so the index behind it stays inside the text.
  if (std::strlen(p) != 2 * kSaltBytes + 1 + 2 * kHashBytes || p[2 * kSaltBytes] != '$') return false;
  if (!unhex(p, kSaltBytes, salt) || !unhex(p + 2 * kSaltBytes + 1, kHashBytes, hash)) return false;
  *iterations = static_cast<uint32_t>(it);
  return true;
}

// Files saved with the same key on one thread share one salt and verifier. The pointer leads into
// the cache and holds until a later call derives anew or the thread ends.
const char* save_verifier() {
  asm_t* a = asm_state();
  PwState& s = pw();
  uint32_t it = iterations_setting();
  if (s.save.valid && s.save.iterations == it && std::memcmp(s.save.key, a->key, 21) == 0)
    return s.save.verifier.c_str();
  unsigned char salt[kSaltBytes], out[64];
  // On failure the cache is left untouched, and pw_data turns the null into ASM_FATAL.
  if (RAND_bytes(salt, sizeof salt) != 1 || !derive(a->key, salt, it, out)) {
    printerr("%s", msg(807, "cannot derive the password verifier\n"));
    return nullptr;
  }
  s.save.valid = true;
  s.save.iterations = it;
  std::memcpy(s.save.key, a->key, 21);
  s.save.verifier = kPrefix + std::to_string(it) + "$" + hex(salt, kSaltBytes) + "$" + hex(out, kHashBytes);
  // The second half becomes the data key; it is kept beside the verifier and never put into its
  // text.
  std::memcpy(s.save.data.k, out + kHashBytes, kHashBytes);
  OPENSSL_cleanse(out, sizeof out);
  return s.save.verifier.c_str();
}

// XORing twice restores the bytes. The key index starts at 0 on each call, so both directions must
// cut the data at the same places: 9000 leaves a remainder of 8 when divided by 32, and one call
// over 18000 bytes would differ from two of 9000.
void pw2_xor(char* buf, uint32_t n) {
  PwState& s = pw();
  if (!s.data_on) {
    encrypt_data(buf, n, asm_state()->key);
    return;
  }
  for (uint32_t i = 0; i < n; ++i) buf[i] = static_cast<char>(buf[i] ^ s.data.k[i % kHashBytes]);
}

// From here pw2_xor uses the key slot until a verifier is matched or saved again.
void pw2_data_off() { pw().data_on = false; }

uint64_t pw_derivations() { return pw().derivations; }

// Clearing valid is enough to force a new derivation on the next save. Keys from the inherited
// descriptor stay, as they can be read just once.
void pw_forget() {
  PwState& s = pw();
  s.save.valid = false;
  OPENSSL_cleanse(s.save.key, sizeof s.save.key);
  for (auto& e : s.seen) OPENSSL_cleanse(e.key, sizeof e.key);
  s.seen.clear();
  s.data_on = false;
}

void pw1_data(save_context* sc, asm_stat* st, save_handle* h) { pw_data(sc, st, h, false); }
void pw2_data(save_context* sc, asm_stat* st, save_handle* h) { pw_data(sc, st, h, true); }

uint32_t pw_attr_bits(const save_options* o) {
  if (!o) return 0;
  // The data function identifies the module, so no separate flag has to be kept in step.
  if (o->data == pw1_data) return kPw1Bit;
  if (o->data == pw2_data) return kPw2Bit;
  return 0;
}

const char* inherited_key(const char* arg) {
  static const char kMark[] = "@inherited:";
  if (!arg || std::strncmp(arg, kMark, sizeof kMark - 1) != 0) return nullptr;
  read_inherited();
  char* end = nullptr;
  unsigned long i = std::strtoul(arg + sizeof kMark - 1, &end, 10);
  // N counts from 0, so "@inherited:2" is the third key. A number out of range or followed by
  // other characters gives "".
  if (*end || i >= pw().inherited.size()) return "";
  return pw().inherited[i].c_str();
}

// Section handlers.
void pw1_section(asm_io*, sfhead* sfh, uint32_t* attr, save_handle* h, asdf_hdr* sec);
void pw2_section(asm_io*, sfhead* sfh, uint32_t* attr, save_handle* h, asdf_hdr* sec);

}  // namespace xfer

namespace {

// The stored text of a section: at most its length, zero-ended.
std::string section_text(asdf_hdr* sec) {
  const char* p = reinterpret_cast<const char*>(sec + 1);
  // The text need not end in a zero inside the section; the section length bounds the search.
  return std::string(p, strnlen(p, sec->length));
}

void accept_or_skip(asm_io* io, sfhead* sfh, uint32_t* attr, save_handle* h, const std::string& stored, bool one,
                    uint32_t bit) {
  int32_t status = ASM_DONE;
  // The pw1 flag matters here: check_password lets the superuser pass for pw1 and not for pw2.
  if (check_password(rec_name(sfh, h), stored.c_str(), one ? 1 : 0, &status)) {
    *attr &= ~bit;
    // The target is created after the password is accepted, so a refused file does not touch what
    // is there.
    if (h->fd < 0) create_for_recover(io, sfh, attr, h);
    return;
  }
  h->skip_rest = h->skipped = 1;
}

}  // namespace

namespace xfer {

void pw1_section(asm_io* io, sfhead* sfh, uint32_t* attr, save_handle* h, asdf_hdr* sec) {
  std::string stored = section_text(sec);
  // A warning and no refusal: check_password accepts an empty text.
  if (stored.empty()) printerr(msg(191, "warning:  zero length password for %s\n"), rec_name(sfh, h));
  accept_or_skip(io, sfh, attr, h, stored, true, kPw1Bit);
  // An older stored text is the prepared password itself, so this copy is wiped.
  OPENSSL_cleanse(stored.data(), stored.size());
}

void pw2_section(asm_io* io, sfhead* sfh, uint32_t* attr, save_handle* h, asdf_hdr* sec) {
  std::string stored = section_text(sec);
  if (stored.empty()) printerr(msg(191, "warning:  zero length password for %s\n"), rec_name(sfh, h));
  // In this mode the data is compared and no file is created, but pw2 data still needs its key.
  if (asm_state()->mode == 'v') {
    if (!stored.empty() && is_legacy(stored.c_str())) {
      // The older form carries the prepared password: it is the key.
      assignEncryptedkey(stored.c_str());
      pw().data_on = false;
      OPENSSL_cleanse(stored.data(), stored.size());
      return;
    }
    if (stored.empty()) printerr("%s", msg(192, "warning: no password stored in the data stream\n"));
    // Passing 0 for pw1 keeps the superuser from skipping the check, which would leave no data key
    // set.
    int32_t status = ASM_DONE;
    if (!check_password(rec_name(sfh, h), stored.c_str(), 0, &status)) {
      // Without the key the data cannot be compared.
      raise_status(h, ASM_WARN);
      h->skip_rest = h->skipped = 1;
    }
    return;
  }
  accept_or_skip(io, sfh, attr, h, stored, false, kPw2Bit);
  OPENSSL_cleanse(stored.data(), stored.size());
}

}  // namespace xfer

namespace {

// pw2 section-form files of the oldest record type: file data sections
// whose data after the offset word is XORed with the key slot.
void old_pw2_recover(asm_io* io, sfhead* sfh, uint32_t* attr, save_handle* h, asdf_hdr* sec) {
  // The first 4 bytes behind the header are the offset word and stay as they are; a section of 4
  // bytes or less holds no data.
  if (sec->length > 4) pw2_xor(reinterpret_cast<char*>(sec + 1) + 4, sec->length - 4);
  recover_file_data(io, sfh, attr, h, sec);
}
void old_pw2_compare(asm_io* io, sfhead* sfh, uint32_t* attr, save_handle* h, asdf_hdr* sec) {
  if (sec->length > 4) pw2_xor(reinterpret_cast<char*>(sec + 1) + 4, sec->length - 4);
  compare_file_data(io, sfh, attr, h, sec);
}

void recover_error(save_handle* h) {
  // Counts a file once, while its status is still ASM_DONE. Call it before raise_status, or the
  // failure is not counted.
  if (h->status == ASM_DONE) {
    int32_t* counter = asm_state()->recovererrp;
    if (counter) ++*counter;
  }
}

void pw2_chunks(asm_io* io, sfhead* sfh, uint32_t*, save_handle* h) {
  // Holds the largest piece pw2_filterdata sends. Each chunk is decoded by one pw2_xor call,
  // matching the cut made on save.
  static thread_local char chunk[9000];
  const char* name = rec_name(sfh, h);
  bool writing = true;
  for (;;) {
    uint32_t n = 0;
    int32_t got = read_chunk(io->xdrs, chunk, sizeof chunk, &n);
    if (got == -1) {
      printerr("%s", msg(100, "xdr bool failed -- bad save stream\n"));
      raise_status(h, ASM_FATAL);
      break;
    }
    if (got == -2) {
      printerr("%s", msg(101, "xdr bytes failed -- bad save stream\n"));
      raise_status(h, ASM_FATAL);
      break;
    }
    if (got == 0) break;
    pw2_xor(chunk, n);
    // A short write counts as a failure too. Reading goes on afterwards, so the stream ends up
    // behind this file's data.
    if (writing && h->fd >= 0 && n > 0 && handle_write(h, chunk, n) != static_cast<int32_t>(n)) {
      printerr(msg(13, "write failed to %s: %s\n"), name, std::strerror(errno));
      recover_error(h);
      raise_status(h, ASM_WARN);
      writing = false;  // the rest is read and dropped
    }
    // Counts received bytes, including those dropped after a failed write.
    h->offset += n;
  }
  // The buffer is static and outlives the call, so the unscrambled data is wiped here.
  OPENSSL_cleanse(chunk, sizeof chunk);
}

// The stored text after "pw1" or "pw2" in the record's first module entry.
bool record_password(sfhead* sfh, const char* module, std::string* out) {
  asmrec* ar = sfh->sf_rec.sr_ar;
  if (!ar || !ar->names || !ar->names->name || std::strcmp(ar->names->name, module) != 0) return false;
  // A module name with no text behind it counts as no password.
  if (!ar->names->next || !ar->names->next->name) return false;
  *out = ar->names->next->name;
  return true;
}

// Looks for the password in the record first, then picks the way to recover. A missing password
// stops pw2 chunk data; the other forms go on with a warning.
int32_t pw_recover(asm_io* io, sfhead* sfh, uint32_t* attr, bool two) {
  const char* name = sfh->sf_rec.sr_name ? sfh->sf_rec.sr_name : "";
  std::string stored;
  bool have = record_password(sfh, two ? Pw2name : Pw1name, &stored);
  if (!have) {
    printerr(msg(193, "can't find password info for %s\n"), name);
    if (two && !(*attr & ASM_ATTR_SECTIONS)) {
      // Chunk data without its password cannot be unscrambled: nothing is
      // written rather than a file of wrong bytes.
      if (!skip_data(io, sfh, attr)) return ASM_FATAL;
      ++asm_state()->nwarnings;
      return ASM_WARN;
    }
  } else {
    int32_t status = ASM_DONE;
    bool ok = check_password(name, stored.c_str(), two ? 0 : 1, &status);
    OPENSSL_cleanse(stored.data(), stored.size());
    if (!ok) {
      if (!skip_data(io, sfh, attr)) return ASM_FATAL;
      // check_password leaves ASM_DONE in status, so a refused file whose data was skipped is
      // reported as done.
      return status;
    }
  }
  if (!two) return default_recover(io, sfh, attr);
  *attr &= ~kPw2Bit;
  if (*attr & ASM_ATTR_SECTIONS) {
    if (sfh->sf_rec.sr_catype != CATYPE_DOS_OLD2) return default_recover(io, sfh, attr);
    asm_t* a = asm_state();
    // The row is put in front of the current handlers, so file data sections are unscrambled
    // before they are written or compared. It lives on the stack and must be taken out again
    // before returning.
    const asdf_handler row = {ASDF_FILE_DATA, old_pw2_recover, old_pw2_compare, a->handlers};
    const asdf_handler* saved = a->handlers;
    a->handlers = &row;
    int32_t r = default_recover(io, sfh, attr);
    a->handlers = saved;
    return r;
  }
  return recover_with(io, sfh, attr, pw2_chunks);
}


// password_line hands over its whole line at once, so a request for more input means the end.
char* no_more_lines(char*, int32_t, void*) { return nullptr; }

// A password line: first token the word "password", second a text
// beginning with '-'; *arg gets the text after the '-'.
bool password_line(const std::string& body, std::string* arg) {
  // The body comes without its newline; the newline and the closing zero are added here.
  std::vector<char> b(body.begin(), body.end());
  b.push_back('\n');
  b.push_back('\0');
  std::vector<char> tok(b.size() + 512);
  asm_reader r{no_more_lines, nullptr, static_cast<int32_t>(b.size()), b.data(), tok.data(), b.data()};
  // Both tokens go into the same buffer, so the first must be compared before the second is read.
  bool yes = asm_token(&r) == ASMTOK_WORD && std::strcmp(tok.data(), Passwordname) == 0 &&
             asm_token(&r) == ASMTOK_WORD && tok[0] == '-';
  if (yes && arg) *arg = tok.data() + 1;
  OPENSSL_cleanse(tok.data(), tok.size());
  OPENSSL_cleanse(b.data(), b.size());
  return yes;
}

}  // namespace

extern "C" {

// Returns 1 to accept and 0 to skip. It tries the key slot first, then asks up to five times; an
// accepted verifier also puts its data key in force.
XFER_EXPORT int32_t check_password(const char* name, const char* stored, int32_t pw1, int32_t* status) {
  if (status) *status = ASM_DONE;
  if (!stored) stored = "";
  // Accepts before matches runs, so no data key is set; pw1 data is not scrambled and needs none.
  if (pw1 && hb_getuid() == 0) return 1;
  if (!*stored) {
    pw2_data_off();
    return 1;
  }
  if (matches(stored)) return 1;
  // An answer that fails every time ends after a bounded number of tries.
  for (int tries = 0; tries < kMaxWrongAnswers; ++tries) {
    char answer[64] = {};
    int32_t n = get_password(answer, 21, name);
    // No answer ends the asking at once and the file is skipped.
    if (n <= 0 || !answer[0]) {
      OPENSSL_cleanse(answer, sizeof answer);
      break;
    }
    answer[20] = '\0';
    // matches tests the key slot and not the answer, so encrypt_key has to run first.
    encrypt_key(answer);
    OPENSSL_cleanse(answer, sizeof answer);
    if (matches(stored)) return 1;
    report_bad_password(name);
  }
  if (Vflag >= 1) printerr(msg(190, "Skipping recover of password protected file %s%s%s\n"), name, "", "");
  return 0;
}

XFER_EXPORT int32_t pw1_recover(asm_io* io, sfhead* sfh, uint32_t* attr) { return pw_recover(io, sfh, attr, false); }
XFER_EXPORT int32_t pw2_recover(asm_io* io, sfhead* sfh, uint32_t* attr) { return pw_recover(io, sfh, attr, true); }

// Sends the data in pieces of at most 9000 bytes, each led by a TRUE: 25000 bytes go out as 9000,
// 9000 and 7000. A call with len 0 sends nothing.
XFER_EXPORT int32_t pw2_filterdata(XDR* xdrs, char* data, uint32_t len, sfhead* sfh) {
  const char* name = sfh && sfh->sf_rec.sr_name ? sfh->sf_rec.sr_name : "";
  if (len == 0) {
    hb_dprintf(3, "end filtering for %s\n", name);
    return ASM_DONE;
  }
  hb_dprintf(2, "filtering %d bytes for %s\n", static_cast<int>(len), name);
  while (len > 0) {
    uint32_t n = len < 9000 ? len : 9000;
    pw2_xor(data, n);
    bool_t more = TRUE;
    char* p = data;
    u_int un = n;
    bool ok = xdr_bool(xdrs, &more) && xdr_bytes(xdrs, &p, &un, 9000);
    // Runs before the result is tested, so the bytes are restored on failure too.
    pw2_xor(data, n);  // the caller's bytes stay as they were
    if (!ok) {
      hb_dprintf(1, "pw2 filterdata xdr failed for %s\n", name);
      return ASM_FATAL;
    }
    data += n;
    len -= n;
  }
  return ASM_DONE;
}

XFER_EXPORT int32_t read_passwd(void) {
  std::string path = ntshim::files::map_path(Cbx_directive);
  // O_NOFOLLOW makes the open fail when the file itself is a symbolic link; like a missing file,
  // that counts as no password found.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  // The whole file (bounded), cut into lines of any length and content.
  std::string all;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || all.size() > (1u << 20)) break;
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  int32_t found = 0;
  // The first password line wins; later ones are not looked at.
  for (size_t p = 0; p < all.size() && !found;) {
    size_t e = all.find('\n', p);
    std::string line = all.substr(p, e == std::string::npos ? std::string::npos : e - p);
    p = e == std::string::npos ? all.size() : e + 1;
    std::string arg;
    if (password_line(line, &arg)) {
      clearEncryptedkey();
      assignEncryptedkey(arg.c_str());
      found = 1;
    }
    OPENSSL_cleanse(arg.data(), arg.size());
    OPENSSL_cleanse(line.data(), line.size());
  }
  OPENSSL_cleanse(all.data(), all.size());
  OPENSSL_cleanse(buf, sizeof buf);
  return found;
}

// Rewrites the configuration file with the key slot as its password line and keeps the other lines
// in order. An empty key slot removes the line.
XFER_EXPORT int32_t new_passwd(void) {
  asm_t* a = asm_state();
  std::string path = ntshim::files::map_path(Cbx_directive);
  std::string text;
  bool placed = false;
  // The '-' in front of the key is what password_line looks for, so read_passwd finds this line
  // again.
  std::string pwline = a->key[0] ? std::string(Passwordname) + " \"-" + std::string(a->key, strnlen(a->key, 20)) + "\"\n"
                                 : std::string();
  int in = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // A missing file is no error, it is created below. Any other failure stops here, before its
  // unread lines could be lost.
  if (in < 0 && errno != ENOENT) {
    printerr(msg(188, "Create error on file `%s'.\n"), Cbx_directive);
    return 0;
  }
  if (in >= 0) {
    std::string all;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
    }
    ::close(in);
    size_t p = 0;
    while (p < all.size()) {
      size_t e = all.find('\n', p);
      std::string l = all.substr(p, e == std::string::npos ? std::string::npos : e - p + 1);
      p = e == std::string::npos ? all.size() : e + 1;
      std::string body = l;
      if (!body.empty() && body.back() == '\n') body.pop_back();
      // A password line: first token the word, second a text beginning with '-'.
      bool is_pw = password_line(body, nullptr);
      if (is_pw) {
        // Several password lines shrink to one, at the place of the first.
        if (!placed) text += pwline;
        placed = true;
      } else {
        text += l;
      }
      OPENSSL_cleanse(l.data(), l.size());
      OPENSSL_cleanse(body.data(), body.size());
    }
    OPENSSL_cleanse(all.data(), all.size());
  }
  if (!placed) {
    // Ends an unfinished last line, or the password line would be joined to it.
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += pwline;
  }
  OPENSSL_cleanse(pwline.data(), pwline.size());
  // The new text goes to a temporary file beside the old one; the old file
  // stays until the new one is on the disk.
  std::string dir = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  // The same directory means the same file system, which rename needs.
  std::string tmp = dir + ".CORBELIN.CFG.XXXXXX";
  int fd = mkstemp(tmp.data());
  bool ok = fd >= 0 && fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // Syncing before the rename keeps a crash from leaving the new name on a file without its data.
  if (ok && ::fsync(fd) != 0) ok = false;
  // close can still report a late write error, so its result counts.
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  OPENSSL_cleanse(text.data(), text.size());
  if (ok) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ok = false;  // never write through a link
  }
  // rename swaps the files in one step: a reader sees the old text or the new one.
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    if (fd >= 0) ::unlink(tmp.c_str());
    printerr(msg(188, "Create error on file `%s'.\n"), Cbx_directive);
    return 0;
  }
  // Syncing the directory makes the rename itself last through a crash. A failure here does not
  // undo the result.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  dos_setfileattr(Cbx_directive, 2);
  return 1;
}

}  // extern "C"
