/*
 * Holds the set-up options as named, typed properties and fills them from a definition table, a
 * script section and later defaults. BuildFromTable creates the known properties, unset but
 * carrying their table default; ReadScript then loads a profile file and hands its text to
 * ReadScriptText, which overwrites known properties and collects unknown keys in a second set.
 * Each property carries a source rank, which the default setters consult so that they do not
 * replace what the script gave. Callers address properties by string id, which KeyText turns into
 * the name used for lookup.
 */
#include "properties.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "profile.h"
#include "sfwapp.h"

namespace dbsetup {

namespace {

// One buffer serves AsString of every integer, boolean and list property. A returned pointer holds
// only until the next such call, so copy the text before asking another property, as GetString
// does.
std::string& shared_text() {
  static auto* s = new std::string();
  return *s;
}

// Base-10 with optional sign; leading blanks skipped; stops at the first
// non-digit; 0 without digits. Saturates at the 32-bit limits.
int32_t read_number(const char* t) {
  if (!t) return 0;
  while (*t == ' ' || *t == '\t') ++t;
  bool neg = false;
  if (*t == '+' || *t == '-') neg = *t++ == '-';
  int64_t v = 0;
  for (; *t >= '0' && *t <= '9'; ++t) {
    v = v * 10 + (*t - '0');
    // The cap keeps v * 10 far from overflowing 64 bits and still lets the lowest value through:
    // "-2147483648" stays exact, while "2147483648" is cut to 2147483647 below.
    if (v > 2147483648LL) v = 2147483648LL;
  }
  if (neg) v = -v;
  if (v > INT32_MAX) v = INT32_MAX;
  return static_cast<int32_t>(v);
}

bool same_nocase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  // True only when both texts ended together, so "Y" does not match "Yes".
  return *a == *b;
}

std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return u;
}

}  // namespace

// --- CsfwProperty --------------------------------------------------------------

CsfwProperty::CsfwProperty(std::string_view name, uint32_t flags) : name_(name), flags_(flags) {}
CsfwProperty::~CsfwProperty() = default;

// A property type without a given form answers neutrally: 0, a null pointer or an empty list from
// the getters, and 0 from the setters for "nothing changed".
int32_t CsfwProperty::AsInt() const { return 0; }
const char* CsfwProperty::AsString() const { return nullptr; }
const std::vector<std::string>& CsfwProperty::AsStringList() const {
  static const std::vector<std::string>* empty = new std::vector<std::string>();
  return *empty;
}
int CsfwProperty::SetFromList(const std::vector<std::string>&) { return 0; }
int CsfwProperty::SetFromString(const char*) { return 0; }
int CsfwProperty::SetInt(int32_t) { return 0; }
void CsfwProperty::SetNull(int flag) {
  if (flag) flags_ |= kUnset;
  else flags_ &= ~kUnset;
}
// Returns the former rank. A lower rank is the stronger source, as the default setters test for
// ranks above kRankScript.
int32_t CsfwProperty::SetSource(int32_t rank) {
  int32_t old = source_;
  source_ = rank;
  return old;
}
// May delete the object, so the caller must not touch it afterwards unless it holds another
// reference.
void CsfwProperty::Release() {
  if (--refs_ <= 0) delete this;
}

// --- text ------------------------------------------------------------------------

CsfwStringProperty::CsfwStringProperty(std::string_view name, uint32_t flags, const char* def)
    : CsfwProperty(name, flags), value_(def ? def : "") {}

int32_t CsfwStringProperty::AsInt() const { return read_number(value_.c_str()); }

int CsfwStringProperty::SetFromString(const char* text) {
  if (!text) {
    value_.clear();
    SetNull(1);
    return 0;
  }
  // An equal text returns 0 and leaves the unset flag alone. A fresh property with an empty
  // default therefore stays unset after an empty script entry, and SetStringDefault can still fill
  // it.
  if (value_ == text) return 0;
  value_ = text;
  SetNull(0);
  return 1;
}

int CsfwStringProperty::SetInt(int32_t value) {
  char b[16];
  snprintf(b, sizeof b, "%ld", static_cast<long>(value));
  return SetFromString(b);
}

// --- integer and boolean ---------------------------------------------------------

CsfwIntProperty::CsfwIntProperty(std::string_view name, uint32_t flags, int32_t def)
    : CsfwProperty(name, flags), value_(def) {}

const char* CsfwIntProperty::AsString() const {
  std::string& s = shared_text();
  // An unset integer reads as empty text, even though value_ may already hold its table default.
  if (IsNull()) {
    s.clear();
  } else {
    char b[16];
    snprintf(b, sizeof b, "%ld", static_cast<long>(value_));
    s = b;
  }
  return s.c_str();
}

// Null or empty text makes the property unset with value 0. Other text counts as set, even without
// digits: "12abc" gives 12, "abc" gives 0.
int CsfwIntProperty::SetFromString(const char* text) {
  if (!text || !*text) {
    SetNull(1);
    value_ = 0;
    return 1;
  }
  SetInt(read_number(text));
  return 1;
}

int CsfwIntProperty::SetInt(int32_t value) {
  value_ = value;
  SetNull(0);
  return 1;
}

CsfwBoolProperty::CsfwBoolProperty(std::string_view name, uint32_t flags, int32_t def)
    : CsfwIntProperty(name, flags, def ? 1 : 0) {}

int CsfwBoolProperty::SetFromString(const char* text) {
  if (!text || !*text) {
    SetNull(1);
    value_ = 0;
    return 1;
  }
  // Words match in any case, the digits only exactly. Other text, such as "2", returns 0 and
  // changes neither the value nor the unset flag.
  for (const char* w : {"TRUE", "T", "Yes", "Y"})
    if (same_nocase(text, w)) return SetInt(1);
  if (std::strcmp(text, "1") == 0) return SetInt(1);
  for (const char* w : {"FALSE", "F", "No", "N"})
    if (same_nocase(text, w)) return SetInt(0);
  if (std::strcmp(text, "0") == 0) return SetInt(0);
  return 0;
}

int CsfwBoolProperty::SetInt(int32_t value) {
  // Stored as 0 or 1 whatever comes in, so 5 reads back as 1.
  value_ = value ? 1 : 0;
  SetNull(0);
  return 1;
}

// --- list of texts ----------------------------------------------------------------

CsfwStringListProperty::CsfwStringListProperty(std::string_view name, uint32_t flags,
                                               const char* const* initial)
    : CsfwProperty(name, flags) {
  // The array ends with a null pointer; a null array gives an empty list.
  for (; initial && *initial; ++initial) list_.emplace_back(*initial);
}

const char* CsfwStringListProperty::AsString() const {
  std::string& s = shared_text();
  s.clear();
  for (size_t i = 0; i < list_.size(); ++i) {
    if (i) s += sep_;
    s += list_[i];
  }
  return s.c_str();
}

int CsfwStringListProperty::SetFromList(const std::vector<std::string>& list) {
  SetNull(0);
  list_ = list;
  return 1;
}

// With separator ";", "a;b;" gives a and b, since a trailing separator adds no entry, while "a;;b"
// keeps the empty one between. Null or empty text gives a list of one empty text, not an empty
// list.
int CsfwStringListProperty::SetFromString(const char* text) {
  SetNull(0);
  list_.clear();
  std::string_view t = text ? text : "";
  std::vector<std::string> parts;
  // An empty separator must not reach the loop: it would be found at every position and i would
  // never advance.
  if (sep_.empty() || t.find(sep_) == std::string_view::npos) {
    parts.emplace_back(t);
  } else {
    size_t i = 0;
    while (true) {
      size_t j = t.find(sep_, i);
      if (j == std::string_view::npos) {
        if (i < t.size()) parts.emplace_back(t.substr(i));
        break;
      }
      parts.emplace_back(t.substr(i, j - i));
      i = j + sep_.size();
    }
  }
  SetFromList(parts);
  return 1;
}

// Sets the length, not a value: missing entries are added as empty texts and surplus ones cut off.
// A negative count empties the list and marks it unset.
int CsfwStringListProperty::SetInt(int32_t count) {
  if (count < 0) {
    list_.clear();
    SetNull(1);
  } else {
    list_.resize(static_cast<size_t>(count));
  }
  return 1;
}

// Affects later splitting and joining only; the entries already in the list are not split again.
void CsfwStringListProperty::SetSeparator(const char* sep) { sep_ = sep ? sep : ""; }

// --- CsfwPropertySet ---------------------------------------------------------------

CsfwPropertySet::CsfwPropertySet() { map_.reserve(10); }

CsfwPropertySet::~CsfwPropertySet() {
  // Gives back the reference that Add took for each entry.
  for (auto& [k, p] : map_) p->Release();
}

int CsfwPropertySet::Add(CsfwProperty* p) {
  if (!p) return 0;
  // The reference is taken before the old entry is released, so adding the same object again under
  // its name cannot delete it in between.
  p->AddRef();
  auto [it, fresh] = map_.emplace(upper(p->GetName()), p);
  if (!fresh) {
    it->second->Release();
    it->second = p;
  }
  return 1;
}

// Names are stored and sought in upper case, so case does not matter. The caller gets no reference
// of its own; the pointer may die when the set goes or the entry is replaced.
CsfwProperty* CsfwPropertySet::Lookup(std::string_view key) const {
  auto it = map_.find(upper(key));
  return it == map_.end() ? nullptr : it->second;
}

// --- CsfwPropertyHost -----------------------------------------------------------------

CsfwPropertyHost::CsfwPropertyHost(TextLoader loader)
    : known_(std::make_unique<CsfwPropertySet>()),
      extra_(std::make_unique<CsfwPropertySet>()),
      loader_(std::move(loader)) {}

CsfwPropertyHost::~CsfwPropertyHost() = default;

// Drops the sets' references, so pointers from an earlier GetProperty must not be used afterwards.
// The known set is empty until BuildFromTable runs again; without an extra set, unknown script
// keys are ignored.
void CsfwPropertyHost::ResetSets(bool with_extra) {
  known_ = std::make_unique<CsfwPropertySet>();
  extra_ = with_extra ? std::make_unique<CsfwPropertySet>() : nullptr;
}

// The loader given at construction goes before the application's texts. With neither, the key is
// empty, and GetProperty finds nothing.
std::string CsfwPropertyHost::KeyText(int id) {
  if (loader_) return loader_(id);
  CsfwApp* app = SfwApp();
  return app ? app->LoadText(id) : std::string();
}

CsfwProperty* CsfwPropertyHost::GetProperty(int id) {
  std::string key = KeyText(id);
  if (key.empty() || !known_) return nullptr;
  return known_->Lookup(key);
}

std::string CsfwPropertyHost::GetString(int id) {
  CsfwProperty* p = GetProperty(id);
  const char* s = p ? p->AsString() : nullptr;
  return s ? s : "";
}

// 0 stands for a missing property too; use GetProperty where the difference matters.
int32_t CsfwPropertyHost::GetInt(int id) {
  CsfwProperty* p = GetProperty(id);
  return p ? p->AsInt() : 0;
}

int32_t CsfwPropertyHost::GetBool(int id) { return GetInt(id); }

// Returns 1 when the property exists, even if a script value was kept; 0 means only that the id is
// unknown.
int CsfwPropertyHost::SetIntDefault(int id, int32_t value) {
  CsfwProperty* p = GetProperty(id);
  if (!p) return 0;
  if (p->GetSource() > CsfwProperty::kRankScript) {
    p->SetInt(value);
    p->SetSource(CsfwProperty::kRankDefault);
  }
  return 1;
}

int CsfwPropertyHost::SetStringDefault(int id, const char* text) {
  CsfwProperty* p = GetProperty(id);
  if (!p) return 0;
  // Unlike the integer version, this also fills a property that is still unset although the script
  // named it.
  if (p->IsNull() || p->GetSource() > CsfwProperty::kRankScript) {
    p->SetFromString(text);
    p->SetSource(CsfwProperty::kRankDefault);
  }
  return 1;
}

int CsfwPropertyHost::BuildFromTable(const PropertyDef* table) {
  for (const PropertyDef* row = table; row && row->string_id != 0; ++row) {
    std::string key = KeyText(row->string_id);
    if (key.empty()) continue;
    // Each property starts unset but holds its default, so IsNull tells a table default from a
    // value given later.
    const uint32_t flags = row->flags | CsfwProperty::kUnset;
    CsfwProperty* p = nullptr;
    switch (row->type) {
      case 0: p = new CsfwStringProperty(key, flags, reinterpret_cast<const char*>(row->def)); break;
      case 1: p = new CsfwIntProperty(key, flags, static_cast<int32_t>(row->def)); break;
      case 2: p = new CsfwBoolProperty(key, flags, row->def ? 1 : 0); break;
      case 3: {
        auto* l = new CsfwStringListProperty(key, flags);
        // For types 0 and 3, def carries a text pointer stored as an integer. Splitting it clears
        // the unset flag, so the flag has to be set again afterwards.
        l->SetFromString(reinterpret_cast<const char*>(row->def));
        l->SetNull(1);  // every table property starts unset
        p = l;
        break;
      }
      // Continues the row loop, not the switch: a row of unknown type adds nothing.
      default: continue;
    }
    known_->Add(p);
  }
  return 1;
}

int CsfwPropertyHost::ReadScriptText(std::string_view text, std::string_view section) {
  // The section is read into a buffer that grows by 4096 bytes until it fits.
  std::vector<char> buf;
  size_t got = 0;
  for (size_t size = 4096;; size += 4096) {
    // Ends the growth: the last size tried is kMaxProfile + 4096, beyond which the reading gives
    // up with 0.
    if (size > kMaxProfile + 4096) return 0;
    try {
      buf.assign(size, '\0');
    } catch (const std::bad_alloc&) {
      return 0;
    }
    got = GetProfileSection(text, section, buf.data(), size);
    // size - 2 is the reader's answer for "did not fit". A section of exactly that length is
    // merely read once more into a larger buffer.
    if (got != size - 2) break;
  }
  for (size_t i = 0; i < got;) {
    const char* entry = buf.data() + i;
    const size_t len = std::strlen(entry);
    i += len + 1;
    const char* eq = std::strchr(entry, '=');
    // Entries after a line without '=' are not read; those before it have already taken effect.
    if (!eq) break;  // ends the reading
    // Split at the first '=', so "Args=a=b" gives the value "a=b". Blanks are kept: "Dir =x" has
    // the key "Dir " and does not match "Dir".
    const std::string key(entry, static_cast<size_t>(eq - entry));
    const char* value = eq + 1;
    if (CsfwProperty* p = known_ ? known_->Lookup(key) : nullptr) {
      // An empty value normally clears what was there; for a property with NoEmptyOverride the
      // entry is passed over, and its rank stays as it was.
      if (*value || !(p->GetFlags() & CsfwProperty::NoEmptyOverride)) {
        p->SetFromString(value);
        p->SetSource(CsfwProperty::kRankScript);
      }
    } else if (extra_) {
      // Unknown keys are kept as plain texts. If a key comes twice, Add lets the later one replace
      // the earlier, just as a known property takes the last value.
      auto* np = new CsfwStringProperty(key, 0, value);
      np->SetNull(0);
      np->SetSource(CsfwProperty::kRankScript);
      extra_->Add(np);
    }
  }
  return 1;
}

int CsfwPropertyHost::ReadScript(const std::string& path, std::string_view section) {
  std::string text;
  int error = 0;
  // A missing file does not get here: it reads as empty text, passes the profile check and returns
  // 1 without a message.
  if (!ReadProfileFile(path, text, &error)) {
    // Read as the profile reader reads a file it cannot open: an empty
    // section. The run says so (a box, logged with its answer).
    if (CsfwApp* app = SfwApp()) {
      const char* why = error == EFBIG ? "larger than 8 MB"
                        : error == EINVAL ? "not a regular file"
                                          : std::strerror(error);
      app->MessageById(85, MB_OK | MB_ICONEXCLAMATION, path, why);
    }
    // Finds no entries and so changes no property, but returns 1: the run goes on with the values
    // it has. Only a refused or unreadably large section answers 0.
    return ReadScriptText("", section);
  }
  // A file that is not a profile file (bytes that are not text, or lines
  // without any section) is refused, not read as an empty section.
  if (!LooksLikeProfile(text)) {
    if (CsfwApp* app = SfwApp()) app->MessageById(79, MB_OK | MB_ICONSTOP, path, std::string(section));
    return 0;
  }
  return ReadScriptText(text, section);
}

// --- the set-up application's definition table ----------------------------------------------

#define TEXT_DEF reinterpret_cast<intptr_t>("")
// Each row gives the type (0 text, 1 integer, 2 boolean, 3 list), the string id of the name, the
// flags and the default. BuildFromTable stops at the row with string id 0, so new rows go before
// it, and the array size must grow with them.
const PropertyDef kInstancePropertyTable[24] = {
    {0, 1101, 0x100, TEXT_DEF}, {0, 1102, 0x100, TEXT_DEF}, {0, 1103, 0x100, TEXT_DEF},
    {1, 1104, 0x100, 0},        {0, 1105, 0, TEXT_DEF},     {0, 1106, 0x100, TEXT_DEF},
    {2, 1171, 0, 0},            {0, 1172, 0, TEXT_DEF},     {0, 1173, 0, TEXT_DEF},
    {0, 1174, 0, TEXT_DEF},     {0, 1175, 0, TEXT_DEF},     {0, 1176, 0, TEXT_DEF},
    {0, 1178, 0, TEXT_DEF},     {0, 1180, 0, TEXT_DEF},     {0, 1181, 0x100, TEXT_DEF},
    {0, 1107, 0x100, TEXT_DEF}, {0, 1109, 0x100, TEXT_DEF}, {0, 1110, 0x100, TEXT_DEF},
    {0, 1111, 0, TEXT_DEF},     {2, 1118, 0x100, 1},        {2, 1119, 0x100, 0},
    {0, 1120, 0x100, TEXT_DEF}, {0, 1121, 0x100, TEXT_DEF}, {0, 0, 0, 0},
};
#undef TEXT_DEF

}  // namespace dbsetup
