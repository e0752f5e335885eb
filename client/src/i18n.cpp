// Display texts of the storage manager's own attribute names and values:
// catalog texts by number, the English text when the catalog has none.
#include "cbx/i18n.h"

#include <string.h>

#include <qev/i18n.h>

#include "cbx_internal.h"

namespace {

// Turns attribute names and values into display text through two constant tables. lookup searches
// one table from the top and hands the matching entry's number and English text to cbx::cat; a
// text the table lacks goes on to the library translator passed as the third argument.
// i18n_cbxattr pairs kAttrs with i18n_qevattr, and i18n_cbxval pairs kValues with i18n_qevval.
struct Text {
  const char* key;
  int32_t number;
  const char* english;  // nullptr: the key itself
};

const Text kAttrs[] = {
    {"remote access", 154, nullptr},  {"contact name", 155, nullptr},    {"company", 156, nullptr},
    {"street address", 157, nullptr}, {"email address", 158, nullptr},   {"city/town", 159, nullptr},
    {"phone", 160, nullptr},          {"state/province", 161, nullptr},  {"CompuServe address", 162, nullptr},
    {"zip/postal code", 163, nullptr}, {"fax", 164, nullptr},            {"country", 165, nullptr},
    {"purchase date", 166, nullptr},  {"client OS type", 905, nullptr}, {"Corbelin version", 906, nullptr},
    {"CPUs", 907, nullptr},
};

// Keys must equal the stored value byte for byte, while the English column is what gets shown.
// "HpOS" is asked for as cat(927, "HP-UX"); "DOS" has no English text of its own and becomes
// cat(926, "DOS").
const Text kValues[] = {
    {"initialize unload", 168, nullptr},
    {"eject initialize", 169, nullptr},
    {"unload initialize", 170, nullptr},
    {"Load", 171, nullptr},
    {"Unload", 172, nullptr},
    {"Label", 173, nullptr},
    {"Inventory", 174, nullptr},
    {"Verify", 175, nullptr},
    {"Add", 911, nullptr},
    {"Remove", 912, nullptr},
    {"Release Device", 913, nullptr},
    {"Set cleaning cartridge uses left", 914, nullptr},
    {"7g", 176, nullptr},
    {"ADIC-1200c/ADIC-1200d", 177, nullptr},
    {"ADIC-1200c", 178, nullptr},
    {"ADIC-VLS", 179, nullptr},
    {"ARC-DiamondBack", 180, nullptr},
    {"Yes", -1, nullptr},
    {"No", -1, nullptr},
    {"1", 921, nullptr},
    {"AixOS", 922, "AIX"},
    {"AviionOS", 923, "DG/UX"},
    {"ClipperOS", 924, "Clipper OS"},
    {"DecAxpOS", 925, "Digital Unix"},
    {"DOS", 926, nullptr},
    {"HpOS", 927, "HP-UX"},
    {"HpMpeOS", 928, "HP MPE"},
    {"LinuxOS", 929, "Linux"},
    {"MacOS", 930, "Macintosh OS"},
    {"NetWareOS", 931, "NetWare"},
    {"OS/2", 932, nullptr},
    {"Sco", 933, "SCO"},
    {"Sco v4", 934, "SCO Unix System V/386"},
    {"SequentOS", 935, "DYNIX"},
    {"SgiOS", 936, "IRIX System"},
    {"SinixOS", 937, "SINIX"},
    {"Solaris on Intel", 938, "Solaris x86"},
    {"Solaris", 939, nullptr},
    {"Solaris PPC", 940, nullptr},
    {"SunOS", 941, nullptr},
    {"UnixWare", 942, nullptr},
    {"Windows 3.1x", 943, "Windows 3.1"},
    {"Windows 95", 944, nullptr},
    {"Windows NT Server on Intel", 945, "Windows NT Server for Intel"},
    {"Windows NT Workstation on Intel", 946, "Windows NT Workstation for Intel"},
    {"Windows NT Server on Alpha", 947, "Windows NT Server for Alpha"},
    {"Windows NT Workstation on Alpha", 948, "Windows NT Workstation for Alpha"},
};

// N is deduced from the array, so a table can grow without a count to keep in step.
template <size_t N>
const char* lookup(const Text (&table)[N], const char* text, const char* (*other)(const char*)) {
  // strcmp must not be given a null pointer, so null is left to the other translator.
  if (!text) return other(text);
  // The comparison is case-sensitive and covers the whole text, so "Solaris" does not catch
  // "Solaris PPC". The first match ends the search; a repeated key further down would have no
  // effect.
  for (const auto& t : table)
    if (strcmp(t.key, text) == 0) return cbx::cat(t.number, t.english ? t.english : t.key);
  return other(text);
}

}  // namespace

extern "C" {

CBX_EXPORT const char* i18n_cbxattr(const char* name) { return lookup(kAttrs, name, i18n_qevattr); }
CBX_EXPORT const char* i18n_cbxval(const char* value) { return lookup(kValues, value, i18n_qevval); }

}  // extern "C"
