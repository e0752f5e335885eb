// Error texts of the store and the conversion of error records into the
// store's negative numbers.
#include <errno.h>
#include <string.h>

#include "internal.h"

namespace kesp {
namespace {

struct ErrText {
  int32_t number;
  int32_t catno;
  const char* text;
};

constexpr ErrText kErrors[] = {
    {-301, 30, "device seek error"},
    {-302, 31, "device read error"},
    {-303, 33, "device dismount failed"},
    {-304, 39, "reference to a non-existent file"},
    {-305, 40, "invalid page number"},
    {-306, 41, "invalid file number"},
    {-307, 48, "damaged database header"},
    {-308, 49, "null memory buffer pointer"},
    {-309, 51, "bad free count detected"},
    {-310, 52, "buffers held at final"},
    {-311, 66, "duplicate key found in node pages of the B-tree"},
    {-312, 75, "duplicate key overflowed max 32,000"},
    {-313, 76, "damaged btree page detected"},
    {-314, 56, "null RID pointer"},
    {-315, 57, "null record buffer address"},
    {-316, 59, "the page referenced is not in the file"},
    {-317, 63, "bad data type in comparison"},
    {-318, 86, "illegal record kind"},
    {-319, 88, "the scanid does not belong with the file number"},
    {-320, 91, "fake read error"},
    {-321, 92, "fake write error"},
    {-322, 93, "file open at dismount"},
    {-323, 94, "can't flush database header"},
    {-324, 219, "database was not shutdown cleanly"},
    {-401, 37, "insufficient space on disk"},
    {-402, 38, "insufficient main memory"},
    {-403, 50, "no more free buffers"},
    {-501, 62, "long data item grows exceed limit"},
    {-502, 90, "too many open scans"},
    {-503, 89, "attempt to update a read-only file"},
    {-504, 41, "invalid file number"},
    {-505, 87, "invalid scanid"},
    {-506, 84, "illegal record length"},
    {-507, 85, "illegal record offset"},
    {-508, 64, "illegal operator found in comparison"},
    {-509, 60, "end of file in st_nextrec/st_prevrec"},
    {-510, 81, "unknown access mode"},
    {-511, 82, "access modes conflict"},
    {-512, 83, "no file permission"},
    {-513, 79, "ofn is out of range"},
    {-514, 80, "too many open files"},
    {-515, 77, "no file by that name"},
    {-516, 78, "this file already exists"},
    {-517, 71, "key too long"},
    {-518, 72, "key already exists."},
    {-519, 67, "cannot find the key"},
    {-520, 65, "duplicate key found during construction of a primary index"},
    {-521, 34, "referenced database not mounted"},
    {-522, 35, "too many databases mounted"},
    {-523, 36, "too many files created"},
    {-524, 32, "device mount failed"},
    {-525, 42, "bad database header"},
    {-526, 43, "bad database version"},
    {-527, 44, "bad transaction id"},
    {-528, 45, "too many transactions"},
    {-529, 46, "illegal scan position"},
    {-530, 47, "database busy"},
    {-531, 220, "file name too long"},
    {-532, 221, "file is open"},
    {-533, 222, "file is not open"},
    {-534, 223, "specified path is not a database"},
    {-601, 58, "delete a non-existing record"},
    {-602, 61, "no room for record on this page"},
    {-603, 53, "an invalid slot number"},
    {-604, 54, "no room on page for expansion"},
    {-605, 73, "the record to be deleted is not found"},
    {-606, 74, "bad cursor for scan"},
    {-607, 68, "index number too large (createindex)"},
    {-608, 69, "transactions open at final"},
    {-609, 70, "removal of an open file"},
    {-610, 55, "corrupted data page"},
};

}  // namespace

int32_t kesp_errcode(errinfo* e) {
  if (!e) return 0;
  if (ERR_TYPE(e->number) == ERRT_SYSTEM) return -(e->number % 1000);
  printerr("%s", "Incompatible error type\n");
  err_print(e);
  return E_FOREIGN;
}

errinfo* sys_error(int e, const char* what) {
  return err_setstr(ERRT_SYSTEM, e, "%s: %s", what ? what : "", vrdn_strerror(e));
}

}  // namespace kesp

extern "C" KESP_EXPORT const char* kesp_errormsg(int32_t err) {
  using namespace kesp;
  if (err >= 0) return cat(29, "No Errors");
  if (err >= -299) return vrdn_strerror(-err);
  for (const ErrText& t : kErrors)
    if (t.number == err) return cat(t.catno, t.text);
  return cat(95, "unknown error code");
}
