// The Win32 wide-character file calls over the drive table: names are
// UTF-16 ("X:\..." through the drive table, "\\?\" accepted), handles are
// descriptors. The DOS attributes live in the xattr user.dos.attrib (32-bit
// little-endian), the creation time in user.dos.ctime (64-bit file time).
// Share modes hold within a process through a table of open files; across
// processes an open that shares nothing holds an open-file-description lock
// on a byte far past any data exclusively, every other open holds it shared,
// so only exclusive opens are enforced between processes. Conflicts give
// ERROR_SHARING_VIOLATION.
// A delayed MoveFileEx is kept as a line of the pending-moves file
// (root()/files/pending_moves), carried out by apply_pending_moves.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "ntshim/nterrors.h"

#define NTSHIM_W32_EXPORT __attribute__((visibility("default")))

#define NT_INVALID_HANDLE ((intptr_t)-1)
#define NT_GENERIC_READ 0x80000000u
#define NT_GENERIC_WRITE 0x40000000u
#define NT_FILE_SHARE_READ 0x1u
#define NT_FILE_SHARE_WRITE 0x2u
#define NT_FILE_SHARE_DELETE 0x4u
#define NT_CREATE_NEW 1u
#define NT_CREATE_ALWAYS 2u
#define NT_OPEN_EXISTING 3u
#define NT_OPEN_ALWAYS 4u
#define NT_TRUNCATE_EXISTING 5u
#define NT_FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
#define NT_FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define NT_FILE_FLAG_NO_BUFFERING 0x20000000u
#define NT_MOVEFILE_REPLACE_EXISTING 0x1u
#define NT_MOVEFILE_DELAY_UNTIL_REBOOT 0x4u
#define NT_INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

extern "C" {
NTSHIM_W32_EXPORT uint32_t GetLastError(void);
NTSHIM_W32_EXPORT intptr_t CreateFileW(const uint16_t* name, uint32_t access, uint32_t share, void* security,
                                       uint32_t disposition, uint32_t flags, intptr_t templ);
NTSHIM_W32_EXPORT int32_t CloseHandle(intptr_t h);
NTSHIM_W32_EXPORT uint32_t GetFileAttributesW(const uint16_t* name);
NTSHIM_W32_EXPORT int32_t SetFileAttributesW(const uint16_t* name, uint32_t attributes);
NTSHIM_W32_EXPORT uint32_t GetLogicalDrives(void);
// 0 unknown, 1 no root, 2 removable, 3 fixed, 4 remote, 6 RAM disk.
NTSHIM_W32_EXPORT uint32_t GetDriveTypeW(const uint16_t* root);
NTSHIM_W32_EXPORT int32_t GetDiskFreeSpaceW(const uint16_t* root, uint32_t* sectors_per_cluster,
                                            uint32_t* bytes_per_sector, uint32_t* free_clusters,
                                            uint32_t* total_clusters);
// "\Device\" and the drive's directory for a drive of the table; a drive
// whose directory lies inside another drive's is a substituted drive:
// "\DosDevices\" and the path on that drive ("\DosDevices\C:\sub").
NTSHIM_W32_EXPORT uint32_t QueryDosDeviceW(const uint16_t* device, uint16_t* out, uint32_t max);
NTSHIM_W32_EXPORT int32_t MoveFileExW(const uint16_t* from, const uint16_t* to, uint32_t flags);

// The find-data record of the wide find calls (times in 100 ns units since
// 1601, the creation time from user.dos.ctime when set, else the status
// change time).
typedef struct nt_find_dataw {
  uint32_t attributes;
  uint32_t creation_lo, creation_hi;
  uint32_t access_lo, access_hi;
  uint32_t write_lo, write_hi;
  uint32_t size_high, size_low;
  uint32_t reserved0, reserved1;
  uint16_t name[260];
  uint16_t alternate[14];
} nt_find_dataw;

// Patterns apply to the last component (readdir and fnmatch, letter case
// ignored; "*.*" matches every name).
NTSHIM_W32_EXPORT intptr_t FindFirstFileW(const uint16_t* pattern, nt_find_dataw* out);
NTSHIM_W32_EXPORT int32_t FindNextFileW(intptr_t h, nt_find_dataw* out);
NTSHIM_W32_EXPORT int32_t FindClose(intptr_t h);
NTSHIM_W32_EXPORT int32_t GetVolumeInformationW(const uint16_t* root, uint16_t* name, uint32_t name_size,
                                                uint32_t* serial, uint32_t* max_component, uint32_t* flags,
                                                uint16_t* fs_name, uint32_t fs_name_size);
}

namespace ntshim::files {
// The UTF-8 form of a UTF-16 name ("" for an invalid one) and back.
NTSHIM_W32_EXPORT std::string from_wide(const uint16_t* w);
NTSHIM_W32_EXPORT std::u16string to_wide(const std::string& s);
// Records a file's creation time (user.dos.ctime); false on failure.
NTSHIM_W32_EXPORT bool set_creation_time(const std::string& path, uint64_t filetime);
// The pending delayed moves in the order they were registered (an empty
// target: delete), and carrying them out in that order (the list is then
// emptied; a move that fails is reported on standard error); the number done.
struct PendingMove {
  std::string from, to;
};
NTSHIM_W32_EXPORT std::vector<PendingMove> pending_moves();
NTSHIM_W32_EXPORT int apply_pending_moves();
}  // namespace ntshim::files
