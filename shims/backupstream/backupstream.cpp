// BackupRead, BackupSeek and BackupWrite over a descriptor and its user.*
// extended attributes.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ntshim/backupstream.h"
#include <hostbase/byteorder.h>

namespace ntshim::backup {

namespace {


constexpr const char kSd[] = "user.nt.sd";
constexpr const char kAds[] = "user.ads.";
// An attribute larger than this is left out of a read, and BackupWrite refuses a larger stream
// other than the file data, since both are held in memory whole.
constexpr size_t kMaxAttr = 1u << 20;

// The kernel returns one buffer of NUL-terminated names in no promised order, so the sort makes
// two reads of the same file give the same sequence. A failed listing looks like a file without
// attributes.
std::vector<std::string> xattr_names(int fd) {
  std::vector<std::string> out;
  ssize_t n = flistxattr(fd, nullptr, 0);
  if (n <= 0) return out;
  std::vector<char> b(static_cast<size_t>(n));
  n = flistxattr(fd, b.data(), b.size());
  if (n <= 0) return out;
  for (size_t i = 0; i < static_cast<size_t>(n);) {
    std::string s(b.data() + i);
    i += s.size() + 1;
    if (s.rfind("user.", 0) == 0) out.push_back(s);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool get_attr(int fd, const std::string& name, std::string* v) {
  ssize_t n = fgetxattr(fd, name.c_str(), nullptr, 0);
  if (n < 0 || static_cast<size_t>(n) > kMaxAttr) return false;
  v->resize(static_cast<size_t>(n));
  n = fgetxattr(fd, name.c_str(), v->data(), v->size());
  if (n < 0) return false;
  v->resize(static_cast<size_t>(n));
  return true;
}

struct Stream {
  std::vector<uint8_t> head;  // header and name
  std::vector<uint8_t> data;  // data of every stream but the file's own
  bool file_data = false;
  uint64_t size = 0;
};

// Made by the first BackupRead and kept in *context until a call with abort. Stream sizes and
// attribute values are fixed at that moment; the file's own bytes are read later, piece by piece.
struct ReadContext {
  std::vector<Stream> streams;
  size_t index = 0;
  uint64_t pos = 0;  // within the current stream (head, then data)
};

// name_size counts bytes, not characters: ":note:$DATA" has 11 characters, so 22 bytes, and head
// is 20 + 22 = 42 bytes long.
Stream make_stream(uint32_t id, const std::string& name, std::vector<uint8_t> data, uint64_t size, bool file) {
  Stream s;
  StreamHeader h;
  h.id = id;
  h.size = size;
  std::vector<uint8_t> wname = utf16le(name);
  h.name_size = static_cast<uint32_t>(wname.size());
  s.head.resize(20);
  encode_header(h, s.head.data());
  s.head.insert(s.head.end(), wname.begin(), wname.end());
  s.data = std::move(data);
  s.file_data = file;
  s.size = size;
  return s;
}

// Null means that fstat failed; an attribute that cannot be read is left out without an error.
// Alternate streams are pushed inside the loop while the other attributes gather in eas, so the
// single EA stream comes last.
std::unique_ptr<ReadContext> build(int fd, bool security) {
  auto c = std::make_unique<ReadContext>();
  struct stat st;
  if (fstat(fd, &st) != 0) return nullptr;
  std::vector<std::string> names = xattr_names(fd);
  std::string v;
  if (security && get_attr(fd, kSd, &v))
    c->streams.push_back(make_stream(BACKUP_SECURITY_DATA, "", std::vector<uint8_t>(v.begin(), v.end()), v.size(), false));
  if (S_ISREG(st.st_mode))
    c->streams.push_back(make_stream(BACKUP_DATA, "", {}, static_cast<uint64_t>(st.st_size), true));
  std::vector<Ea> eas;
  for (const std::string& n : names) {
    // Skipped even when security is false, so that the descriptor does not reappear as an ordinary
    // EA.
    if (n == kSd) continue;
    if (!get_attr(fd, n, &v)) continue;
    if (n.rfind(kAds, 0) == 0) {
      c->streams.push_back(make_stream(BACKUP_ALTERNATE_DATA, ":" + n.substr(std::strlen(kAds)) + ":$DATA",
                                       std::vector<uint8_t>(v.begin(), v.end()), v.size(), false));
    } else {
      eas.push_back({n.substr(5), v});
    }
  }
  if (!eas.empty()) {
    std::vector<uint8_t> e = encode_eas(eas);
    // Taken before the call: arguments are evaluated in no fixed order, and the move empties e.
    uint64_t n = e.size();
    c->streams.push_back(make_stream(BACKUP_EA_DATA, "", std::move(e), n, false));
  }
  return c;
}

struct WriteContext {
  uint8_t head[20];
  size_t head_got = 0;
  StreamHeader h;
  uint64_t name_left = 0;
  uint64_t data_got = 0;
  std::string name;  // UTF-16LE bytes
  std::string data;  // the stream's data, for everything but the file data
};

std::string ascii_of(const std::string& w) {
  std::string s;
  for (size_t i = 0; i + 1 < w.size(); i += 2) s += static_cast<char>(w[i]);
  return s;
}

// Runs when the last byte of a stream has arrived. File data was already written in place, so it
// falls to the default case, as do unknown ids, whose content is dropped without an error.
bool finish_stream(int fd, WriteContext* w, bool security) {
  switch (w->h.id) {
    case BACKUP_SECURITY_DATA:
      if (security) return fsetxattr(fd, kSd, w->data.data(), w->data.size(), 0) == 0;
      return true;
    case BACKUP_ALTERNATE_DATA: {
      std::string n = ascii_of(w->name);
      if (n.size() < 2 || n[0] != ':') return errno = EINVAL, false;
      // In ":note:$DATA" the second colon is at 5, so substr(1, 4) gives "note"; without a second
      // colon the rest of the name is taken.
      n = n.substr(1, n.find(':', 1) - 1);
      if (n.empty() || n.find('/') != std::string::npos) return errno = EINVAL, false;
      return fsetxattr(fd, (std::string(kAds) + n).c_str(), w->data.data(), w->data.size(), 0) == 0;
    }
    case BACKUP_EA_DATA: {
      std::vector<Ea> eas;
      // The whole list is decoded before the first attribute is set, so a malformed one changes
      // nothing.
      if (!decode_eas(reinterpret_cast<const uint8_t*>(w->data.data()), w->data.size(), &eas)) return errno = EINVAL, false;
      for (const Ea& e : eas)
        if (fsetxattr(fd, ("user." + e.name).c_str(), e.value.data(), e.value.size(), 0) != 0) return false;
      return true;
    }
    default: return true;
  }
}

}  // namespace

void encode_header(const StreamHeader& h, uint8_t out[20]) {
  hb_put_le32(out, h.id);
  hb_put_le32(out + 4, h.attributes);
  hb_put_le32(out + 8, static_cast<uint32_t>(h.size));
  hb_put_le32(out + 12, static_cast<uint32_t>(h.size >> 32));
  hb_put_le32(out + 16, h.name_size);
}

bool decode_header(const uint8_t* p, size_t n, StreamHeader* h) {
  if (n < 20) return false;
  h->id = hb_get_le32(p);
  h->attributes = hb_get_le32(p + 4);
  h->size = hb_get_le32(p + 8) | static_cast<uint64_t>(hb_get_le32(p + 12)) << 32;
  h->name_size = hb_get_le32(p + 16);
  return true;
}

std::vector<uint8_t> utf16le(const std::string& ascii) {
  std::vector<uint8_t> w;
  for (unsigned char c : ascii) {
    w.push_back(c);
    w.push_back(0);
  }
  return w;
}

// An entry is 8 fixed bytes, the name, a NUL and the value. For color=blue and size=XL the first
// needs 8 + 5 + 1 + 4 = 18 bytes and is padded to 20, which is also its offset to the next. The
// last needs 15, stays unpadded and has offset 0, so the list is 35 bytes long.
std::vector<uint8_t> encode_eas(const std::vector<Ea>& eas) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < eas.size(); ++i) {
    const Ea& e = eas[i];
    size_t start = out.size();
    size_t len = 8 + e.name.size() + 1 + e.value.size();
    size_t padded = (len + 3) & ~size_t{3};
    out.resize(start + (i + 1 < eas.size() ? padded : len));
    uint8_t* p = out.data() + start;
    hb_put_le32(p, i + 1 < eas.size() ? static_cast<uint32_t>(padded) : 0);
    p[4] = 0;
    p[5] = static_cast<uint8_t>(e.name.size());
    p[6] = static_cast<uint8_t>(e.value.size());
    p[7] = static_cast<uint8_t>(e.value.size() >> 8);
    std::memcpy(p + 8, e.name.data(), e.name.size());
    p[8 + e.name.size()] = 0;
    std::memcpy(p + 9 + e.name.size(), e.value.data(), e.value.size());
  }
  return out;
}

// Empty input is an empty list and gives true. Otherwise the loop ends at an entry whose next is 0
// or at a malformed one; entries decoded before a malformed one stay in *out.
bool decode_eas(const uint8_t* p, size_t n, std::vector<Ea>* out) {
  size_t off = 0;
  while (n) {
    // off is compared with n first, because n - off would wrap around if the last offset pointed
    // past the end.
    if (off > n || n - off < 8) return false;
    const uint8_t* e = p + off;
    uint32_t next = hb_get_le32(e);
    size_t nl = e[5], vl = e[6] | e[7] << 8;
    if (n - off < 8 + nl + 1 + vl || e[8 + nl] != 0) return false;
    out->push_back({std::string(reinterpret_cast<const char*>(e + 8), nl),
                    std::string(reinterpret_cast<const char*>(e + 9 + nl), vl)});
    if (next == 0) return true;
    // The offset has to clear the whole entry, so entries cannot overlap and off grows on each
    // round.
    if (next < 8 + nl + 1 + vl || next % 4 != 0) return false;
    off += next;
  }
  return true;
}

}  // namespace ntshim::backup

using namespace ntshim::backup;

extern "C" {

NTSHIM_BACKUP_EXPORT int32_t BackupRead(intptr_t file, uint8_t* buf, uint32_t n, uint32_t* nread, int32_t abort,
                                        int32_t process_security, void** context) {
  if (!context) return errno = EINVAL, 0;
  auto* c = static_cast<ReadContext*>(*context);
  // Comes before the buffer checks, so a caller may release the context with null for buf and
  // nread. Without a context the call still succeeds.
  if (abort) {
    delete c;
    *context = nullptr;
    if (nread) *nread = 0;
    return 1;
  }
  if (!nread || (!buf && n)) return errno = EINVAL, 0;
  *nread = 0;
  int fd = static_cast<int>(file);
  if (!c) {
    std::unique_ptr<ReadContext> made = build(fd, process_security != 0);
    if (!made) return 0;
    c = made.release();
    *context = c;
  }
  uint32_t got = 0;
  while (got < n && c->index < c->streams.size()) {
    Stream& s = c->streams[c->index];
    uint64_t total = s.head.size() + s.size;
    // The step to the next stream is taken here and not when the last byte is copied, so a
    // BackupSeek right after that byte still sees the finished stream and skips nothing.
    if (c->pos >= total) {
      ++c->index;
      c->pos = 0;
      continue;
    }
    uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(n - got, total - c->pos));
    if (c->pos < s.head.size()) {
      uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(want, s.head.size() - c->pos));
      std::memcpy(buf + got, s.head.data() + c->pos, k);
      got += k;
      c->pos += k;
      continue;
    }
    uint64_t doff = c->pos - s.head.size();
    if (s.file_data) {
      ssize_t r = pread(fd, buf + got, want, static_cast<off_t>(doff));
      if (r < 0) {
        if (errno == EINTR) continue;
        return 0;
      }
      if (r == 0) {  // the file shrank: the stream ends with what there was
        // The header has already announced s.size bytes. Zeros fill the missing part, or whoever
        // takes the sequence in would read the next header as file data.
        std::memset(buf + got, 0, want);
        r = want;
      }
      got += static_cast<uint32_t>(r);
      c->pos += static_cast<uint64_t>(r);
    } else {
      std::memcpy(buf + got, s.data.data() + doff, want);
      got += want;
      c->pos += want;
    }
  }
  *nread = got;
  return 1;
}

NTSHIM_BACKUP_EXPORT int32_t BackupSeek(intptr_t, uint32_t low, uint32_t high, uint32_t* low_seeked,
                                        uint32_t* high_seeked, void** context) {
  auto* c = context ? static_cast<ReadContext*>(*context) : nullptr;
  uint64_t skipped = 0;
  if (c && c->index < c->streams.size()) {
    Stream& s = c->streams[c->index];
    if (c->pos >= s.head.size()) {
      uint64_t left = s.head.size() + s.size - c->pos;
      uint64_t want = static_cast<uint64_t>(high) << 32 | low;
      skipped = std::min(left, want);
      c->pos += skipped;
    }
  }
  if (low_seeked) *low_seeked = static_cast<uint32_t>(skipped);
  if (high_seeked) *high_seeked = static_cast<uint32_t>(skipped >> 32);
  // The position has already moved and both counts are set when this fails, so the caller can tell
  // how much was left.
  uint64_t want = static_cast<uint64_t>(high) << 32 | low;
  if (skipped < want) return errno = ESPIPE, 0;
  return 1;
}

NTSHIM_BACKUP_EXPORT int32_t BackupWrite(intptr_t file, const uint8_t* buf, uint32_t n, uint32_t* written,
                                         int32_t abort, int32_t process_security, void** context) {
  if (!context) return errno = EINVAL, 0;
  auto* w = static_cast<WriteContext*>(*context);
  if (abort) {
    delete w;
    *context = nullptr;
    if (written) *written = 0;
    return 1;
  }
  if (!written || (!buf && n)) return errno = EINVAL, 0;
  *written = 0;
  if (!w) {
    w = new WriteContext;
    *context = w;
  }
  int fd = static_cast<int>(file);
  uint32_t used = 0;
  while (used < n) {
    if (w->head_got < 20) {
      uint32_t k = std::min<uint32_t>(n - used, static_cast<uint32_t>(20 - w->head_got));
      std::memcpy(w->head + w->head_got, buf + used, k);
      w->head_got += k;
      used += k;
      if (w->head_got == 20) {
        decode_header(w->head, 20, &w->h);
        w->name_left = w->h.name_size;
        w->name.clear();
        w->data.clear();
        w->data_got = 0;
        if (w->h.id != BACKUP_DATA && w->h.size > kMaxAttr) return errno = EFBIG, 0;
      }
      // A header that ends exactly with the buffer goes on below, so a stream with neither name
      // nor data is finished in this call and does not wait for another.
      if (w->head_got < 20) continue;
    }
    if (w->name_left) {
      uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(n - used, w->name_left));
      if (w->name.size() + k > 4096) return errno = ENAMETOOLONG, 0;
      w->name.append(reinterpret_cast<const char*>(buf + used), k);
      w->name_left -= k;
      used += k;
    }
    if (!w->name_left && w->data_got < w->h.size) {
      uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(n - used, w->h.size - w->data_got));
      if (w->h.id == BACKUP_DATA) {
        uint32_t done = 0;
        while (done < k) {
          // The offset counts from the start of the stream, so the descriptor's own position is
          // not used, and a short write goes on from done.
          ssize_t r = pwrite(fd, buf + used + done, k - done, static_cast<off_t>(w->data_got + done));
          if (r < 0) {
            if (errno == EINTR) continue;
            *written = used;
            return 0;
          }
          done += static_cast<uint32_t>(r);
        }
      } else {
        w->data.append(reinterpret_cast<const char*>(buf + used), k);
      }
      w->data_got += k;
      used += k;
    }
    if (!w->name_left && w->data_got == w->h.size) {
      // Cuts off what a longer file held beyond the restored size. For a stream of size 0 this is
      // the step that empties the file.
      if (w->h.id == BACKUP_DATA && ftruncate(fd, static_cast<off_t>(w->h.size)) != 0) return 0;
      if (!finish_stream(fd, w, process_security != 0)) {
        *written = used;
        return 0;
      }
      w->head_got = 0;
    }
  }
  *written = used;
  return 1;
}

}  // extern "C"
