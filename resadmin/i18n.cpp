// Translation of the built-in attribute names and values through catalog
// set 19.
#include "hostbase/catalog.h"
#include "qev_internal.h"

namespace {

// Pairs a built-in English text with its message number in the catalog set. The text is both the
// search key and the default handed to the catalog call.
struct Entry {
  const char* text;
  int32_t number;
};

const Entry kAttrs[] = {
    {"access", 12}, {"administrator", 13}, {"all types", 14}, {"arch", 203}, {"QEV area", 15},
    {"type attributes", 16}, {"ONC authentication type", 17}, {"bitmap", 18}, {"command", 204},
    {"types created", 19}, {"default area", 20}, {"default QEV expire time", 205}, {"QEV expire time", 21},
    {"file", 206}, {"first problem", 207}, {"type help", 22}, {"hostname", 23}, {"icon", 24},
    {"last problem", 208}, {"locale", 25}, {"machine type", 209}, {"master", 26}, {"modtime", 27},
    {"name", 28}, {"Option", 29}, {"product", 30}, {"ONC program number", 31}, {"ONC version number", 32},
    {"protocol", 210}, {"QEV create access", 33}, {"QEV read access", 34}, {"refresh", 35},
    {"resource identifier", 36}, {"role", 211}, {"server", 37}, {"statistics", 38}, {"status", 39},
    {"test attribute", 212}, {"ONC transport", 40}, {"type", 41}, {"type name", 42}, {"type registered", 43},
    {"user", 213}, {"version", 44}, {"wait", 214},
};

// Number 41 for "type" is shared with kAttrs, so both tables use one message for it.
const Entry kVals[] = {
    {"All", 45}, {"None", 46}, {"All Hosts", 47}, {"DES", 48}, {"NETWARE", 49}, {"UNIX", 50},
    {"encrypt", 51}, {"date", 52}, {"Down", 53}, {"dynamic", 54}, {"False", 55}, {"fixed", 56},
    {"help", 57}, {"hidden", 58}, {"Info", 59}, {"key", 60}, {"Master", 215}, {"No", 61},
    {"nocreate", 62}, {"nullok", 63}, {"radio", 64}, {"Read only", 216}, {"ro", 65}, {"single", 66},
    {"Slave", 217}, {"template", 67}, {"True", 68}, {"type", 41}, {"Up", 69}, {"Yes", 70},
};

// Scans the table in order and stops at the first match; N is deduced, so entries can be added
// without a count to maintain.
template <size_t N>
const char* lookup(const Entry (&table)[N], const char* text) {
  // NULL comes back as NULL, before any comparison.
  if (text == nullptr) return text;
  for (const Entry& e : table)
    if (vdstrcmp(text, e.text) == 0) return vdcatgets(Catd, qev::kCatSet, e.number, e.text);
  // Unknown text returns as the caller's own pointer, so callers must not free the result as if it
  // were a new string.
  return text;
}

}  // namespace

extern "C" {
// Attributes and values are searched separately: "date" is listed only as a value, so here it
// comes back unchanged.
QEV_EXPORT const char* i18n_qevattr(const char* name) { return lookup(kAttrs, name); }
QEV_EXPORT const char* i18n_qevval(const char* value) { return lookup(kVals, value); }
}
