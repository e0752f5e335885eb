// The attribute table: every column mediarpt prints and every condition it
// tests.
#include <ctype.h>
#include <hostbase/catalog.h>
#include <stdio.h>
#include <string.h>

#include "mediarpt.h"

namespace {
// Defines the attribute table that report columns and query conditions share, plus the helpers
// that read it. A row ties a name to its headings, width, code, allowed comparators, value type
// and message numbers. lookup_attr turns typed text into a row, and localize_attr turns a row into
// translated texts, which rpt_attr_message uses to name the attribute in a message. The table is
// constant; the one piece of shared state that changes is rpt_msgbuf.
constexpr uint16_t REP = RC_EQ | RC_REP;
// For values with an order: less, equal, greater and ranges, 1 | 2 | 4 | 8 = 15.
constexpr uint16_t CMP = RC_LT | RC_EQ | RC_GT | RC_RANGE;
constexpr uint16_t FLG = RC_FLAG;
}  // namespace

// A flag row keeps its bit in the width column and the code of the word it tests: "full" is bit
// 0x1 of code 114, the word "volflags" prints. Comparators of 0 mean the attribute can be printed
// but not used as a condition. Codes must agree with the AC_ constants in the header; apart from
// the two negative layout codes, volume attributes have even codes and those of save sets, clones
// and fragments odd ones. Names must stay unique, because a lookup stops at the first match.
const rptattr_t rpt_attrs[] = {
    {"volume", "volume", "volume", 15, 150, REP, RT_TEXT, 42, 42, 42},
    {"volid", "volid", "volid", 11, 160, RC_EQ, RT_UNSIGNED, 43, 43, 43},
    {"barcode", "barcode", "barcode", 15, 152, REP, RT_TEXT, 44, 44, 44},
    {"family", "family", "fmly", 4, 104, REP, RT_TEXT, 45, 46, 45},
    {"type", "type", "type", 7, 106, REP, RT_TEXT, 47, 47, 47},
    {"volflags", "volflags", "flags", 5, 114, 0, RT_FLAGS, 48, 49, 48},
    {"full", "", nullptr, 0x1, 114, FLG, RT_FLAGS, 0, 0, 50},
    {"inuse", "", nullptr, 0x2, 114, FLG, RT_FLAGS, 0, 0, 51},
    {"volrecycle", "", nullptr, 0x10, 114, FLG, RT_FLAGS, 0, 0, 52},
    {"readonly", "", nullptr, 0x20, 114, FLG, RT_FLAGS, 0, 0, 53},
    {"manual", "", nullptr, 0x200, 114, FLG, RT_FLAGS, 0, 0, 54},
    {"pool", "pool", "pool", 15, 110, REP, RT_TEXT, 55, 55, 55},
    {"location", "location", "loc", 15, 102, REP, RT_TEXT, 56, 57, 56},
    {"capacity", "capacity", "capacity", 8, 2, CMP, RT_KB, 58, 58, 58},
    {"written", "written", "written", 7, 4, CMP, RT_KB, 59, 59, 59},
    {"%used", "% used", "(%)", 5, 34, CMP, RT_UNSIGNED, 60, 61, 62},
    {"read", "read", "read", 8, 6, CMP, RT_KB, 63, 63, 63},
    {"next", "next", "next", 5, 8, CMP, RT_UNSIGNED, 64, 64, 64},
    {"nrec", "next rec", "nrec", 5, 10, CMP, RT_UNSIGNED, 65, 66, 66},
    {"volaccess", "vol access", "vl access", 9, 16, CMP, RT_TIME, 67, 68, 69},
    {"volexp", "expires", "expires", 9, 14, CMP, RT_TIME, 70, 70, 71},
    {"olabel", "orig lbl", "orig lbl", 9, 18, CMP, RT_TIME, 72, 72, 73},
    {"labeled", "labeled", "labeled", 9, 20, CMP, RT_TIME, 74, 74, 74},
    {"mounts", "mounts", "mounts", 6, 22, CMP, RT_UNSIGNED, 75, 75, 75},
    {"recycled", "recycled", "rcyc", 4, 24, CMP, RT_UNSIGNED, 76, 77, 76},
    {"avail", "avail", "avl", 3, 26, 0, RT_FLAGS, 78, 79, 78},
    {"near", "", nullptr, 0x1, 26, FLG, RT_FLAGS, 0, 0, 80},
    {"metric", "metric", "metric", 6, 28, CMP, RT_UNSIGNED, 81, 81, 81},
    {"state", "volstate", "", 3, 32, 0, RT_FLAGS, 82, 0, 83},
    {"savesets", "save sets", "#ss", 6, 30, 0, RT_UNSIGNED, 84, 85, 86},
    {"name", "name", "name", 31, 61, REP, RT_TEXT, 87, 87, 87},
    {"savetime", " date     time", "date", 9, 51, CMP, RT_TIME, 88, 89, 90},
    {"nsavetime", "save time", "save time", 11, 171, 0, RT_UNSIGNED, 91, 91, 92},
    {"ssid", "ssid", "ssid", 11, 173, RC_EQ, RT_UNSIGNED, 93, 93, 93},
    {"level", " level", "lvl", 5, 55, CMP, RT_LEVEL, 94, 95, 96},
    {"client", "client", "client", 11, 57, REP, RT_TEXT, 97, 97, 97},
    {"attrs", "attributes", "attributes", 31, 49, 0, RT_TEXT, 98, 98, 99},
    {"annotation", "annotation", "annot", 31, 65, REP, RT_TEXT, 100, 101, 100},
    {"pssid", "prev ssid", "prev ssid", 11, 1, RC_EQ, RT_UNSIGNED, 102, 102, 103},
    {"ssflags", "ssflags", "ssflags", 7, 3, 0, RT_FLAGS, 104, 104, 104},
    {"recoverable", "", nullptr, 0x200, 3, FLG, RT_FLAGS, 0, 0, 105},
    {"ssrecycle", "", nullptr, 0x1000, 3, FLG, RT_FLAGS, 0, 0, 106},
    {"incomplete", "", nullptr, 0x10000, 3, FLG, RT_FLAGS, 0, 0, 107},
    {"rolledin", "", nullptr, 0x400, 3, FLG, RT_FLAGS, 0, 0, 108},
    {"valid", "", nullptr, 0x100, 3, FLG, RT_FLAGS, 0, 0, 109},
    {"continued", "", nullptr, 0x800000, 3, FLG, RT_FLAGS, 0, 0, 110},
    {"sumflags", "flags", "fl", 3, 35, 0, RT_FLAGS, 49, 111, 112},
    {"fragflags", "flags", "fl", 3, 31, 0, RT_FLAGS, 49, 111, 113},
    {"totalsize", "total", "total", 11, 5, CMP, RT_BYTES, 114, 114, 115},
    {"nfiles", "files saved", "nfiles", 5, 7, CMP, RT_UNSIGNED, 116, 117, 117},
    {"ssexp", "ss expires", "expires", 9, 9, CMP, RT_TIME, 118, 70, 119},
    {"copies", "copies", "copies", 6, 15, CMP, RT_UNSIGNED, 120, 120, 120},
    {"cloneid", "clone id", "clone id", 11, 11, RC_EQ, RT_UNSIGNED, 121, 121, 122},
    {"clonetime", "clone time", "clonetime", 9, 17, CMP, RT_TIME, 123, 124, 124},
    {"clflags", "clone flags", "clflg", 5, 13, 0, RT_FLAGS, 125, 126, 127},
    {"suspect", "", nullptr, 0x20000, 13, FLG, RT_FLAGS, 0, 0, 128},
    {"first", "first", "first", 11, 19, CMP, RT_UNSIGNED, 129, 129, 129},
    {"last", "last", "last", 11, 21, 0, RT_UNSIGNED, 130, 130, 130},
    {"sumsize", "size", "size", 7, 37, 0, RT_BYTES, 131, 131, 132},
    {"fragsize", "size", "size", 7, 33, 0, RT_BYTES, 131, 131, 133},
    {"mediafile", "media file", "file", 5, 23, CMP, RT_SIGNED, 134, 135, 136},
    {"mediarec", "record", "rec", 5, 25, CMP, RT_UNSIGNED, 137, 138, 139},
    {"mediamark", "media mark", "mark", 5, 27, CMP, RT_UNSIGNED, 140, 141, 142},
    {"ssaccess", "ss access", "ss access", 9, 29, CMP, RT_TIME, 143, 143, 144},
    {"space", "", "", 1, -1, 0, RT_TEXT, 0, 0, 145},
    {"newline", "", "", 1, -2, 0, RT_TEXT, 0, 0, 146},
    {"openvault", "", nullptr, 0x2, 26, FLG, RT_FLAGS, 0, 0, 357},
};
// The header declares the array without a size, so other sources need this count to loop over it.
const int rpt_nattrs = sizeof rpt_attrs / sizeof rpt_attrs[0];
// Adding or dropping a row stops the build until this number is changed too.
static_assert(sizeof rpt_attrs / sizeof rpt_attrs[0] == 67);  // every row the table lists

const char* rpt_msg(int number, const char* def) { return vdcatgets(Catd, 34, number, def); }

// text need not end in a zero, as only len characters are read. Trailing blanks are dropped but
// leading ones are not, so the caller skips those first. Case is ignored and the lengths must
// agree: "Pool  " with len 6 shrinks to 4 and finds "pool", while "vol" does not find "volume".
// Blank or unknown text gives null.
const rptattr_t* lookup_attr(const char* text, size_t len) {
  while (len > 0 && isblank(static_cast<unsigned char>(text[len - 1]))) --len;
  if (len == 0) return nullptr;
  for (int i = 0; i < rpt_nattrs; ++i)
    if (strlen(rpt_attrs[i].name) == len && strncasecmp(rpt_attrs[i].name, text, len) == 0) return &rpt_attrs[i];
  return nullptr;
}

// Each output pointer may be null if the caller does not want that text.
void localize_attr(const rptattr_t* a, const char** heading, const char** sheading, const char** name) {
  auto text = [](int number, const char* def) -> const char* {
    // Flag rows have no short heading, and that null is passed on. This test must come before the
    // next one, which reads the first character.
    if (!def) return nullptr;
    // Empty texts and number 0 never reach the catalog; the short heading of "state" is both, so
    // it stays empty.
    if (!*def || number == 0) return def;
    return rpt_msg(number, def);
  };
  if (heading) *heading = text(a->cat_heading, a->heading);
  if (sheading) *sheading = text(a->cat_sheading, a->sheading);
  if (name) *name = text(a->cat_name, a->name);
}

char rpt_msgbuf[512];

// The message, built in or translated, is used as the format, so it must contain exactly one %s
// and no other conversion. Text beyond 511 characters is cut off. The result points into the
// shared buffer, so it must be used or copied before the next call.
const char* rpt_attr_message(int number, const char* def, const rptattr_t* a) {
  const char* name = a->name;
  localize_attr(a, nullptr, nullptr, &name);
  snprintf(rpt_msgbuf, sizeof rpt_msgbuf, rpt_msg(number, def), name);
  return rpt_msgbuf;
}

// The terminating zero is not a blank, so the loop stops at the end of the string. A newline stops
// it as well.
const char* rpt_skip(const char* p) {
  while (rpt_blank(*p)) ++p;
  return p;
}
