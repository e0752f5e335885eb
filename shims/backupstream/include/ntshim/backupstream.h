// The backup interface of the platform over a Linux file: BackupRead gives
// the file as a sequence of streams, each a 20-byte little-endian
// WIN32_STREAM_ID header {id, attributes, size low, size high, name bytes},
// the UTF-16LE name, then the data; BackupWrite takes the same sequence
// back, in pieces of any size.
//
// Streams, in this order: 3 security (xattr user.nt.sd), 1 data (the file's
// bytes), 4 one per alternate data stream (xattr user.ads.<name>, stream
// name ":<name>:$DATA"), 2 extended attributes (the other user.* xattrs as
// FILE_FULL_EA_INFORMATION entries).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#define NTSHIM_BACKUP_EXPORT __attribute__((visibility("default")))

#define BACKUP_DATA 1u
#define BACKUP_EA_DATA 2u
#define BACKUP_SECURITY_DATA 3u
#define BACKUP_ALTERNATE_DATA 4u
#define BACKUP_LINK 5u
#define BACKUP_PROPERTY_DATA 6u

extern "C" {
// file: an open descriptor. Each returns 1 on success, 0 on failure (errno
// set). *context starts null; a call with abort set releases it.
NTSHIM_BACKUP_EXPORT int32_t BackupRead(intptr_t file, uint8_t* buf, uint32_t n, uint32_t* nread, int32_t abort,
                                        int32_t process_security, void** context);
// Skips up to the distance within the current stream's data; the skipped
// count is returned. 0 when less than asked was left in the stream.
NTSHIM_BACKUP_EXPORT int32_t BackupSeek(intptr_t file, uint32_t low, uint32_t high, uint32_t* low_seeked,
                                        uint32_t* high_seeked, void** context);
NTSHIM_BACKUP_EXPORT int32_t BackupWrite(intptr_t file, const uint8_t* buf, uint32_t n, uint32_t* written,
                                         int32_t abort, int32_t process_security, void** context);
}

namespace ntshim::backup {

struct StreamHeader {
  uint32_t id = 0;
  uint32_t attributes = 0;
  uint64_t size = 0;
  uint32_t name_size = 0;  // bytes of the UTF-16LE name
};

// The 20 header bytes; decode gives false for fewer than 20 bytes.
NTSHIM_BACKUP_EXPORT void encode_header(const StreamHeader& h, uint8_t out[20]);
NTSHIM_BACKUP_EXPORT bool decode_header(const uint8_t* p, size_t n, StreamHeader* h);
NTSHIM_BACKUP_EXPORT std::vector<uint8_t> utf16le(const std::string& ascii);

// FILE_FULL_EA_INFORMATION entries of (name, value) pairs, and back; parse
// gives false for a malformed list.
struct Ea {
  std::string name;
  std::string value;
};
NTSHIM_BACKUP_EXPORT std::vector<uint8_t> encode_eas(const std::vector<Ea>& eas);
NTSHIM_BACKUP_EXPORT bool decode_eas(const uint8_t* p, size_t n, std::vector<Ea>* out);

}  // namespace ntshim::backup
