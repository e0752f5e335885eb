/* Error numbers of the record and index store.
 *
 * Every operation returns 0 or a non-negative result on success and a negative
 * number on failure: -1..-299 a negated system error number, -301..-611 the
 * store's own numbers below; kesp_errormsg() gives their texts.
 *
 * KESP_ERROR_LIST(X) calls X(name, number, catalogue number, text) once per
 * number; the library builds its text table from the same list. */
#ifndef KESP_ERRORS_H
#define KESP_ERRORS_H

/* One table of rows drives the store's error numbers: the enum below expands it into constants,
   and another expansion can pick different columns, so a number and its text can't drift apart.
   Each row carries its value explicitly, so rows may be reordered or added without renumbering
   others. The third column is not a unique key: 41 stands in the rows for both -306 and -504, so
   look-ups must go by the negative number. Every row but the last ends in a backslash, and a //
   comment inside the list would swallow all rows after it, because lines are joined before
   comments are removed. */
#define KESP_ERROR_LIST(X) \
  X(KESP_E_SEEK, -301, 30, "device seek error") \
  X(KESP_E_READ, -302, 31, "device read error") \
  X(KESP_E_DISMOUNT, -303, 33, "device dismount failed") \
  X(KESP_E_NOSUCHFILE, -304, 39, "reference to a non-existent file") \
  X(KESP_E_PAGENUM, -305, 40, "invalid page number") \
  X(KESP_E_FILENUM, -306, 41, "invalid file number") \
  X(KESP_E_DAMAGEDHDR, -307, 48, "damaged database header") \
  X(KESP_E_MEMNULL, -308, 49, "null memory buffer pointer") \
  X(KESP_E_FREECOUNT, -309, 51, "bad free count detected") \
  X(KESP_E_BUFSHELD, -310, 52, "buffers held at final") \
  X(KESP_E_BTDUP, -311, 66, "duplicate key found in node pages of the B-tree") \
  X(KESP_E_DUPOVERFLOW, -312, 75, "duplicate key overflowed max 32,000") \
  X(KESP_E_BTDAMAGED, -313, 76, "damaged btree page detected") \
  X(KESP_E_RIDNULL, -314, 56, "null RID pointer") \
  X(KESP_E_BUFNULL, -315, 57, "null record buffer address") \
  X(KESP_E_NOTINFILE, -316, 59, "the page referenced is not in the file") \
  X(KESP_E_DATATYPE, -317, 63, "bad data type in comparison") \
  X(KESP_E_RECKIND, -318, 86, "illegal record kind") \
  X(KESP_E_SCANFILE, -319, 88, "the scanid does not belong with the file number") \
  X(KESP_E_FAKEREAD, -320, 91, "fake read error") \
  X(KESP_E_FAKEWRITE, -321, 92, "fake write error") \
  X(KESP_E_OPENATDISMOUNT, -322, 93, "file open at dismount") \
  X(KESP_E_HDRFLUSH, -323, 94, "can't flush database header") \
  X(KESP_E_UNCLEAN, -324, 219, "database was not shutdown cleanly") \
  X(KESP_E_NOSPACE, -401, 37, "insufficient space on disk") \
  X(KESP_E_NOMEM, -402, 38, "insufficient main memory") \
  X(KESP_E_NOBUFS, -403, 50, "no more free buffers") \
  X(KESP_E_LONGLIMIT, -501, 62, "long data item grows exceed limit") \
  X(KESP_E_TOOMANYSCANS, -502, 90, "too many open scans") \
  X(KESP_E_READONLY, -503, 89, "attempt to update a read-only file") \
  X(KESP_E_BADOFN, -504, 41, "invalid file number") \
  X(KESP_E_BADSCAN, -505, 87, "invalid scanid") \
  X(KESP_E_RECLEN, -506, 84, "illegal record length") \
  X(KESP_E_RECOFF, -507, 85, "illegal record offset") \
  X(KESP_E_BADOP, -508, 64, "illegal operator found in comparison") \
  X(KESP_E_EOF, -509, 60, "end of file in st_nextrec/st_prevrec") \
  X(KESP_E_ACCMODE, -510, 81, "unknown access mode") \
  X(KESP_E_MODECONFLICT, -511, 82, "access modes conflict") \
  X(KESP_E_NOPERM, -512, 83, "no file permission") \
  X(KESP_E_OFNRANGE, -513, 79, "ofn is out of range") \
  X(KESP_E_TOOMANYOPEN, -514, 80, "too many open files") \
  X(KESP_E_NOFILE, -515, 77, "no file by that name") \
  X(KESP_E_EXISTS, -516, 78, "this file already exists") \
  X(KESP_E_KEYLONG, -517, 71, "key too long") \
  X(KESP_E_KEYEXISTS, -518, 72, "key already exists.") \
  X(KESP_E_NOKEY, -519, 67, "cannot find the key") \
  X(KESP_E_PRIMDUP, -520, 65, "duplicate key found during construction of a primary index") \
  X(KESP_E_NOTMOUNTED, -521, 34, "referenced database not mounted") \
  X(KESP_E_TOOMANYVOLS, -522, 35, "too many databases mounted") \
  X(KESP_E_TOOMANYFILES, -523, 36, "too many files created") \
  X(KESP_E_MOUNT, -524, 32, "device mount failed") \
  X(KESP_E_BADHDR, -525, 42, "bad database header") \
  X(KESP_E_BADVERSION, -526, 43, "bad database version") \
  X(KESP_E_BADTID, -527, 44, "bad transaction id") \
  X(KESP_E_TOOMANYTRANS, -528, 45, "too many transactions") \
  X(KESP_E_BADPOS, -529, 46, "illegal scan position") \
  X(KESP_E_BUSY, -530, 47, "database busy") \
  X(KESP_E_NAMELONG, -531, 220, "file name too long") \
  X(KESP_E_FILEOPEN, -532, 221, "file is open") \
  X(KESP_E_NOTOPEN, -533, 222, "file is not open") \
  X(KESP_E_NOTVOLUME, -534, 223, "specified path is not a database") \
  X(KESP_E_NOREC, -601, 58, "delete a non-existing record") \
  X(KESP_E_NOROOM, -602, 61, "no room for record on this page") \
  X(KESP_E_BADSLOT, -603, 53, "an invalid slot number") \
  X(KESP_E_NOEXPAND, -604, 54, "no room on page for expansion") \
  X(KESP_E_RIDMISSING, -605, 73, "the record to be deleted is not found") \
  X(KESP_E_BADCURSOR, -606, 74, "bad cursor for scan") \
  X(KESP_E_INDEXNUM, -607, 68, "index number too large (createindex)") \
  X(KESP_E_TRANSATFINAL, -608, 69, "transactions open at final") \
  X(KESP_E_REMOVEOPEN, -609, 70, "removal of an open file") \
  X(KESP_E_CORRUPT, -610, 55, "corrupted data page")

/* Each row of the list becomes one enumerator and its last two arguments are dropped:
   X(KESP_E_EOF, -509, 60, ...) turns into KESP_E_EOF = (-509), with the comma included, which lets
   KESP_E_FOREIGN follow the expansion directly. That last value is written by hand and has no row,
   so other expansions of the list yield nothing for -611. A name used twice fails to compile, but
   a number used twice is accepted silently, so check a new number against the list and against
   -611. The enum is unscoped, so its values convert implicitly to the int32_t results that
   functions return. The helper macro is undefined right after use to keep it out of including
   files. */
enum kesp_error {
#define KESP_ERROR_ENUM(name, number, catno, text) name = (number),
  KESP_ERROR_LIST(KESP_ERROR_ENUM)
#undef KESP_ERROR_ENUM
  /* An error record of a foreign type reached the store's boundary. */
  KESP_E_FOREIGN = -611
};

#endif /* KESP_ERRORS_H */
