// Message table, function-name table, line building, the queue of lines and
// the writing of queued lines to the trace file.
#include <ctype.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <initializer_list>
#include <string_view>

#include "cbbsa.h"
#include "hostbase/catalog.h"
#include "hostbase/output.h"
#include "hostbase/timefmt.h"

namespace {

// Set of the message catalog that the table rows and the argument texts are both looked up in; the
// numbers in the two tables below are message numbers inside this set.
constexpr int32_t CATSET = 20;
constexpr size_t LINE_MAX_LEN = 512;  // lines of this length or more are dropped
// Printed in the head of a line when the session has no product_release option of its own.
const char* const RELEASE = "1.00.TB1.122";

// One row as built in: catalog numbers 0 mean "no catalog text".
struct BuiltinRow {
  // The key row_of() searches by. Codes below 0x400 are result codes of the API; those from 0x400
  // up are the library's own.
  int32_t code;
  // Lowest debug level that shows the line: a row of level 3 is written at debug level 3 and above
  // and dropped at 2. _cbbsa_message() can raise it for a single call.
  int32_t level;
  int32_t long_no;
  // A printf format filled from the caller's variable arguments. A catalog text that replaces it
  // must hold the same conversions in the same order, or the arguments are read with the wrong
  // types.
  const char* long_text;
  int32_t short_no;
  // Formatted with the same argument list as the long text. The built-in short texts hold no
  // conversions, so the arguments are simply left unread.
  const char* short_text;
  const char* name;
};

// For a text without arguments, where the long and the short form are one catalog message.
#define SAME(no, text) no, text, no, text
// A field over its length, and a field with a value outside its set: the
// long text (numbered no) and the short one (no + 1) name the field.
#define TOO_LONG(no, field) \
  no, "The " field " field contained too many characters (%d >= %d)", no + 1, \
      "The " field " field contained too many characters"
#define UNRECOGNIZED(no, field) \
  no, "the " field " field contained an unrecognized value of %d", no + 1, \
      "the " field " field contained an unrecognized value"
// Rows are found by a linear search on the code, so their order carries no meaning, but a code
// must appear once because the first match wins. Codes with no row, such as 19 or 24, yield no
// message at all: _cbbsa_message() returns without writing a line.
const BuiltinRow builtin[] = {
    {0, 3, SAME(150, "the function was successful"), "BSA_RC_SUCCESS"},
    {2, 3, 67, "No active object mached the name %s %s that was specified for a BSAMarkObjectInactive() call", 68,
     "No active object matched the name that was specified for a BSAMarkObjectInactive() call",
     "BSA_RC_ABORT_ACTIVE_NOT_FOUND"},
    {3, 1, 69, "System detected error due to %s. Operation aborted", 70, "System detected error. Operation aborted",
     "BSA_RC_ABORT_SYSTEM_ERROR"},
    {4, 1, 71, "There was an authentication failure for ObjectOwner %s %s", 72, "There was an authentication failure",
     "BSA_RC_AUTHENTICATION_FAILURE"},
    {5, 1, 73, "The sequence of API calls is incorrect. Must call %s before %s", 74,
     "The sequence of API calls is incorrect", "BSA_RC_BAD_CALL_SEQUENCE"},
    {6, 1, 75, "The handle used to associate this call with a previous BSAInit() call is invalid because %s", 76,
     "The handle used to associate this call with a previous BSAInit() call is invalid", "BSA_RC_BAD_HANDLE"},
    {7, 3, 77, "Buffer is too small to hold the object entry to be returned. %d bytes required for the object entry",
     78, "Buffer is too small to hold the object entry to be returned", "BSA_RC_BUFFER_TOO_SMALL"},
    {8, 1, TOO_LONG(97, "description"), "BSA_RC_DESCRIPTION_TOO_LONG"},
    {9, 1, TOO_LONG(107, "objectSpaceName"), "BSA_RC_OBJECTSPACENAME_TOO_LONG"},
    {10, 3, 79, "the new token is invalid because %s", 80, "the new token is invalid", "BSA_RC_INVALID_TOKEN"},
    {11, 3, 81, "the value specified for vote is invalid: %d", 82, "the value specified for vote is invalid",
     "BSA_RC_INVALID_VOTE"},
    {12, 1, 83, "an entry in the environment structure is invalid (%s=%s)", 84,
     "an entry in the environment structure is invalid", "BSA_RC_INVALID_KEYWORD"},
    {13, 3, SAME(85, "object matching the specified predicate already exists"), "BSA_RC_MATCH_EXISTS"},
    {14, 3, SAME(86, "more data is available. Data can be obtained through BSAGetData() or BSAGetNextQueryObject()"),
     "BSA_RC_MORE_DATA"},
    {15, 3,
     SAME(87, "response has more rules. Remainder of the rules can be obtained through successive "
              "BSAGetNextAccessRule() calls"),
     "BSA_RC_MORE_RULES"},
    {16, 3, SAME(111, "a value must be entered for the new token.  The old token has expired"),
     "BSA_RC_NULL_NEWTOKEN"},
    {17, 3, 88, "The %s predicate value of %s does not match the reference value of %s", 89,
     "no object matching the specified predicate was found", "BSA_RC_NO_MATCH"},
    {18, 3, SAME(90, "there is no more data for the current object"), "BSA_RC_NO_MORE_DATA"},
    {20, 3, SAME(101, "a data block pointer is required"), "BSA_RC_NULL_DATABLOCK"},
    {21, 3, SAME(102, "an object name is required"), "BSA_RC_NULL_OBJECTNAME"},
    {22, 3, SAME(91, "a required pointer parameter is NULL"), "BSA_RC_NULL_POINTER"},
    {23, 3, SAME(92, "a rule id is required"), "BSA_RC_NULL_RULEID"},
    {25, 3, SAME(93, "the object is not empty"), "BSA_RC_OBJECT_NOT_EMPTY"},
    {26, 3, SAME(94, "there is no copy of the requested object"), "BSA_RC_OBJECT_NOT_FOUND"},
    {27, 1, TOO_LONG(103, "objectInfo"), "BSA_RC_OBJECTINFO_TOO_LONG"},
    {28, 1, TOO_LONG(105, "objectName"), "BSA_RC_OBJECTNAME_TOO_LONG"},
    {29, 1, SAME(95, "this session is not authorized to use this API call"), "BSA_RC_OPERATION_NOT_AUTHORIZED"},
    {30, 3, SAME(112, "a value must be entered for the old token"), "BSA_RC_NULL_OLDTOKEN"},
    {31, 1, SAME(109, "the security token has expired and must be updated"), "BSA_RC_SECURITYTOKEN_EXPIRED"},
    {32, 1, SAME(110, "the transaction was aborted"), "BSA_RC_TRANSACTION_ABORTED"},
    {34, 3, SAME(96, "a user cannot be deleted while it owns objects"), "BSA_RC_USER_OWNS_OBJECTS"},
    {35, 3, 99, "the objectType is invalid (%d)", 100, "the objectType is invalid", "BSA_RC_INVALID_OBJECTTYPE"},
    {48, 1, TOO_LONG(113, "appObjectOwner"), "BSA_RC_APP_OBJECTOWNER_TOO_LONG"},
    {49, 1, TOO_LONG(115, "bsaObjectOwner"), "BSA_RC_BSA_OBJECTOWNER_TOO_LONG"},
    {50, 1, TOO_LONG(117, "copyGpName"), "BSA_RC_COPYGPNAME_TOO_LONG"},
    {51, 3, UNRECOGNIZED(119, "copyType"), "BSA_RC_INVALID_COPYTYPE"},
    {52, 3, 121, "the dataBlock parameter contained inconsistent values: bufferLength: %d, bufferPtr: %ld, numBytes: %d",
     122, "the dataBlock parameter contained inconsistent values", "BSA_RC_INVALID_DATABLOCK"},
    {53, 3, UNRECOGNIZED(123, "encodingMethod"), "BSA_RC_INVALID_ENCODINGMETHOD"},
    {55, 3, UNRECOGNIZED(125, "objectStatus"), "BSA_RC_INVALID_OBJECTSTATUS"},
    {56, 3, 127, "a time field contained an unrecognized value of %d", 128, "a time field contained an unrecognized value",
     "BSA_RC_INVALID_TIME"},
    {57, 3, UNRECOGNIZED(129, "version"), "BSA_RC_INVALID_VERSION"},
    {58, 1, TOO_LONG(131, "lGName"), "BSA_RC_LGNAME_TOO_LONG"},
    {59, 3, SAME(133, "an ApiVersion pointer is required"), "BSA_RC_NULL_APIVERSION"},
    {60, 3, SAME(134, "an buffer pointer is required"), "BSA_RC_NULL_BUFFER"},
    {61, 3, SAME(135, "an CopyGpName pointer is required"), "BSA_RC_NULL_COPYGPNAME"},
    {62, 3, SAME(136, "an CopyId pointer is required"), "BSA_RC_NULL_COPYID"},
    {63, 3, SAME(137, "an environment pointer is required"), "BSA_RC_NULL_ENVIRONMENT"},
    {64, 3, SAME(138, "an LGName pointer is required"), "BSA_RC_NULL_LGNAME"},
    {65, 3, SAME(139, "an ObjectDescriptor pointer is required"), "BSA_RC_NULL_OBJECTDESCRIPTOR"},
    {66, 3, SAME(140, "an ObjectOwner pointer is required"), "BSA_RC_NULL_OBJECTOWNER"},
    {67, 3, SAME(141, "a QueryDescriptor pointer is required"), "BSA_RC_NULL_QUERYDESCRIPTOR"},
    {68, 3, SAME(142, "a SecurityToken pointer is required"), "BSA_RC_NULL_SECURITYTOKEN"},
    {69, 3, SAME(143, "a StreamHandle pointer is required"), "BSA_RC_NULL_STREAM"},
    {70, 1, TOO_LONG(144, "pathName"), "BSA_RC_PATHNAME_TOO_LONG"},
    {71, 1, TOO_LONG(146, "resourceType"), "BSA_RC_RESOURCETYPE_TOO_LONG"},
    {72, 1, TOO_LONG(148, "securityToken"), "BSA_RC_SECURITYTOKEN_TOO_LONG"},
    {0x400, 4, 44, "changed result code from %s (%d) to %s (%d)", 45, "changed result code", "CBBSA_CHANGE_RESULT"},
    {0x401, 4, 40, "(%d) entering routine %s", 41, "entering routine", "CBBSA_ENTER"},
    {0x402, 4, 42, "(%d) leaving routine %s with result %s (%d)", 43, "leaving routine", "CBBSA_LEAVE"},
    {0x403, 3, 0, "%s", 46, "Informational Message", "CBBSA_INFORMATION"},
    {0x410, 5, 0, "%s: %s (%d)", 0, "", "CBBSA_ENUM_PARAM"},
    {0x411, 5, 0, "objectName.objectSpaceName: %s, objectName.pathName: %s", 0, "", "CBBSA_OBJECTNAME_PARAM"},
    {0x412, 5, 0, "objectOwner.appObjectOwner: %s, objectOwner.bsaObjectOwner: %s", 0, "", "CBBSA_OBJECTOWNER_PARAM"},
    {0x414, 5, 151, "Parameter: %s", 0, "", "CBBSA_PARAM_INFO"},
    {0x415, 5, 0, "%s: %p", 0, "", "CBBSA_POINTER_PARAM"},
    {0x416, 5, 0, "%s: %s", 0, "", "CBBSA_STRING_PARAM"},
    {0x417, 5, 0, "%s: %s (%lu)", 0, "", "CBBSA_TIME_PARAM"},
    {0x418, 5, 0, "%s: %u", 0, "", "CBBSA_UINT16_PARAM"},
    {0x419, 5, 0, "%s: %lu", 0, "", "CBBSA_UINT32_PARAM"},
    {0x41A, 5, 0, "%s: %lu %lu", 0, "", "CBBSA_UINT64_PARAM"},
    {0x430, 4, 49, "call sequence only valid with vote BSAVote_ABORT.  Received %s (%d).", 50,
     "call sequence only valid with vote BSAVote_ABORT.", "CBBSA_RC_ABORT_SEQUENCE"},
    {0x431, 1, 51, "could not allocate %ld bytes of memory for a new %s", 52, "could not allocate memory",
     "CBBSA_RC_ALLOCATION_FAILURE"},
    {0x432, 7, 53, "received parameter %s with value %s, which is invalid", 54, "received an invalid parameter",
     "CBBSA_RC_BAD_PARAMETER"},
    {0x433, 1, 47, "option %s exists but no processing code was found!", 48,
     "option exists but no processing code was found", "CBBSA_RC_INVALID_OPTION"},
    {0x434, 2, 57, "received a network error (Severity %d Number %d): %s", 58, "received a network error",
     "CBBSA_RC_NETWORK_ERROR"},
    {0x435, 2, 59, "received a retryable network error (Severity %d Number %d): %s", 60,
     "received a retryable network error", "CBBSA_RC_NETWORK_RETRY"},
    {0x436, 1, 65, "%s is not implemented", 66, "is not implemented", "CBBSA_RC_NOT_IMPLEMENTED"},
    {0x437, 7, 55, "parameter %s is out of range. Valid range %d < %d < %d", 56, "parameter is out of range",
     "CBBSA_RC_OUT_OF_RANGE"},
    {0x438, 1, 63, "the call sequence stack experienced overflow. Index %d of %d reached when leaving routine %s", 64,
     "the call sequence stack experienced overflow", "CBBSA_RC_SEQUENCE_STACK_OVERFLOW"},
    {0x439, 1, 61,
     "the call sequence stack experienced underflow. Index %d of %d reached at routine %s called by %s", 62,
     "the call sequence stack experienced underflow", "CBBSA_RC_SEQUENCE_STACK_UNDERFLOW"},
};
#undef SAME
#undef TOO_LONG
#undef UNRECOGNIZED
constexpr size_t ROWS = sizeof builtin / sizeof builtin[0];
// Pins the table's size, so a row added or lost by accident stops the build. The number has to be
// changed together with the table.
static_assert(ROWS == 80);

// Argument texts of catalog set 20.
struct TextRow {
  int32_t number;
  const char* text;
};
// Words that are put into the %s places of the messages above. cbbsa::text() finds them by number,
// and only numbers listed here are ever asked of the catalog; for another number the caller's
// default is used.
const TextRow builtin_texts[] = {
    {37, "unknown"},
    {38, "savefile_fini() failure"},
    {39, "function"},
    {152, "bad search result"},
    {154, "(has a bad magic number)"},
    {155, "closing message file"},
    {156, "(value could not be converted)"},
    {157, "could not open file"},
    {158, "could not close the file"},
    {159, "object attributes"},
    {160, "cannot use old style buckets in XDR stream"},
    {161, "could not create directory path"},
    {162, "fetchss_id could not find the saveset"},
    {163, "server not found"},
    {164, "unknown function"},
    {165, "could not decode the xdr stream"},
    {166, "could not encode the xdr stream"},
    {167, "not NULL"},
    {168, "destination struct tm pointer"},
    {169, "send buffer"},
    {170, "char vector"},
    {171, "object opaque data"},
    {172, "*environmentPtr"},
    {173, "not NULL"},
};
constexpr size_t TEXTS = sizeof builtin_texts / sizeof builtin_texts[0];

// Process-wide texts: the catalog's, loaded once, kept for the process.
struct Texts {
  // The text pointers in these rows point into long_texts and short_texts of the same object. The
  // strings must therefore not be changed, nor the object copied or moved, once the rows are
  // filled.
  message_row rows[ROWS];
  std::string long_texts[ROWS];
  std::string short_texts[ROWS];
  std::string args[TEXTS];
};

// Number 0 skips the catalog. The default also covers a null answer, so the result can go straight
// into a std::string as long as def is not null.
const char* catalog_text(int32_t number, const char* def) {
  if (number == 0) return def;
  const char* t = vdcatgets(Catd, CATSET, number, def);
  return t ? t : def;
}

// The first caller loads every text from the catalog; call_once makes other threads wait until
// that is done. Texts read at that moment stay in use, so a catalog opened or switched later has
// no effect.
Texts& texts() {
  static Texts* t = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    // Not deleted anywhere, on purpose of lifetime: pointers handed out by cbbsa::text() and
    // _cbbsa_find_message() stay valid until the process ends, even while static objects are being
    // destroyed.
    auto* n = new Texts;
    for (size_t i = 0; i < ROWS; ++i) {
      const BuiltinRow& b = builtin[i];
      n->long_texts[i] = catalog_text(b.long_no, b.long_text);
      n->short_texts[i] = catalog_text(b.short_no, b.short_text);
      // Taken only after both strings have their final value, because an assignment to a
      // std::string can move its characters.
      n->rows[i] = {b.code, b.level, n->long_texts[i].c_str(), n->short_texts[i].c_str(), b.name};
    }
    for (size_t i = 0; i < TEXTS; ++i) n->args[i] = catalog_text(builtin_texts[i].number, builtin_texts[i].text);
    t = n;
  });
  return *t;
}

// The pointer refers to the process-wide table and must not be freed. Null means the code has no
// row.
const message_row* row_of(int32_t code) {
  Texts& t = texts();
  for (const message_row& r : t.rows)
    if (r.code == code) return &r;
  return nullptr;
}

// Indexed by id - CBBSA_FN_MIN, so the entries must stand in the order of the function ids. The
// first and last entry belong to the two limits, which are not valid ids themselves.
const char* const api_names[] = {
    "Invalid Minimum Function", "BSABeginTxn", "BSAChangeToken", "BSACreateObject", "BSACreateObjectF",
    "BSADeleteObject", "BSAEndData", "BSAEndTxn", "BSAGetData", "BSAGetEnvironment", "BSAGetNextQueryObject",
    "BSAGetObject", "BSAGetObjectF", "BSAInit", "BSAMarkObjectInactive", "BSAQueryApiVersion", "BSAQueryObject",
    "BSASendData", "BSASetEnvironment", "BSATerminate",
#define X(name) #name,
#include "functions.def"
#undef X
    "Invalid Maximum Function",
};
// Catches a name missing or added on one side, but not two names in the wrong order.
static_assert(sizeof api_names / sizeof api_names[0] == CBBSA_FN_MAX - CBBSA_FN_MIN + 1);

// Tells the lines that print a parameter's value, whose level depends on who is being called. By
// the codes in the table the range covers 0x415 to 0x41A; CBBSA_PARAM_INFO at 0x414 lies outside
// it and keeps its own level.
bool param_line(int32_t code) {
  return code == CBBSA_ENUM_PARAM || code == CBBSA_OBJECTNAME_PARAM || code == CBBSA_OBJECTOWNER_PARAM ||
         (code >= CBBSA_POINTER_PARAM && code <= CBBSA_UINT64_PARAM);
}

// Options whose values are secrets. An entry name matches an option when it
// is a leading part of it, so a shortened name that can only mean one of
// these is a secret too.
struct SecretOption {
  const char* name;
  // For TYR_ENCRYPTION_KEY this is 15, the length of "TYR_ENCRYPTION_"; the - 1 takes off the
  // terminating zero that sizeof counts. A new option added to the settings with the same
  // beginning may need a larger number here.
  size_t shortest;  // shortest leading part that matches no other option
};
const SecretOption secret_options[] = {{"TYR_ENCRYPTION_KEY", sizeof "TYR_ENCRYPTION_" - 1}};

// Compares in upper case, so the spelling of the name does not matter. A name is secret if it
// holds KEY or PASS anywhere, or if it is a long enough leading part of a listed option.
// "tyr_encryption_k" has 16 characters and no KEY in it, so only the second test finds it;
// "TYR_ENC" with 7 is too short and passes as ordinary.
bool secret_name(std::string_view name) {
  std::string up(name);
  for (char& c : up) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  if (up.find("KEY") != std::string::npos || up.find("PASS") != std::string::npos) return true;
  for (const SecretOption& o : secret_options)
    if (up.size() >= o.shortest && std::string_view(o.name).substr(0, up.size()) == up) return true;
  return false;
}

// The routine whose entry is on top of the session's call stack. An empty stack or an index past
// its end gives CBBSA_FN_MIN, which function_name() turns into the text for an unknown function
// instead of reading outside the array.
int32_t top_function(const cbbsa_session_t* s) {
  const cbbsa_sequence_t& q = s->sequence;
  if (q.top < 0 || q.top >= CBBSA_STACK_SIZE) return CBBSA_FN_MIN;
  return q.entries[q.top].function;
}

}  // namespace

// Unlike _cbbsa_get_function_name() this reports nothing for a bad id. _cbbsa_vmessage() depends
// on that: it calls this for the head of each line, and a message sent from here would build
// another line with the same bad id, without end.
const char* cbbsa::function_name(int32_t id) {
  if (id <= CBBSA_FN_MIN || id >= CBBSA_FN_MAX) return text(164, "unknown function");
  return api_names[id - CBBSA_FN_MIN];
}

// The result belongs to the process-wide texts, or is def itself when the number is not in the
// table; the caller frees neither.
const char* cbbsa::text(int32_t number, const char* def) {
  Texts& t = texts();
  for (size_t i = 0; i < TEXTS; ++i)
    if (builtin_texts[i].number == number) return t.args[i].c_str();
  return def;
}

// For callers that print a name and its value as separate arguments. The result is either a fixed
// string or the value pointer itself, so it lives only as long as the value does. Without a name
// the value is returned unchanged.
const char* cbbsa::shown_value(const char* name, const char* value) {
  if (name && secret_name(name)) return "*****";
  return value;
}

// Works on a finished line and changes it in place: for each '=' it walks back over letters,
// digits and underscores to find the name in front. "a=1 MY_PASS=xyz b=2" becomes "a=1
// MY_PASS=*****": the first name is ordinary, the second is secret, and the rest of the line goes
// with it because a value may contain blanks.
void cbbsa::mask_secrets(char* line, size_t size) {
  for (char* eq = strchr(line, '='); eq; eq = strchr(eq + 1, '=')) {
    char* start = eq;
    while (start > line && (isalnum(static_cast<unsigned char>(start[-1])) || start[-1] == '_')) --start;
    // An '=' with no name directly before it, as in "a = b", is passed over, and so is an ordinary
    // name; the search goes on at the next '='.
    if (start == eq || !secret_name(std::string_view(start, eq - start))) continue;
    // The value runs to the end of the line: nothing after the '=' is shown.
    snprintf(eq + 1, size - static_cast<size_t>(eq + 1 - line), "*****");
    return;
  }
}

// On an unknown code *row is set to null as well, so a caller that ignores the result does not
// keep an old pointer. row itself may be null when only the existence of the code matters.
int32_t _cbbsa_find_message(BSA_Handle h, const message_row** row, int32_t code) {
  (void)h;
  const message_row* r = row_of(code);
  if (row) *row = r;
  return r ? 0 : CBBSA_RC_OUT_OF_RANGE;
}

// An unknown code gives the catalog's word for "unknown" and not null, so the result can be
// printed directly.
const char* _cbbsa_find_result_string(BSA_Handle, const char** name, int32_t code) {
  const message_row* r = row_of(code);
  const char* n = r ? r->name : cbbsa::text(37, "unknown");
  if (name) *name = n;
  return n;
}

int32_t _cbbsa_get_function_name(BSA_Handle h, const char** name, int32_t id) {
  // Both limits are excluded. The message gets them around the id, as its text "Valid range %d <
  // %d < %d" expects.
  if (id <= CBBSA_FN_MIN || id >= CBBSA_FN_MAX) {
    _cbbsa_message(h, CBBSA_RC_OUT_OF_RANGE, CBBSA_LONG, cbbsa::text(39, "function"), CBBSA_FN_MIN, id,
                   CBBSA_FN_MAX);
    if (name) *name = cbbsa::text(164, "unknown function");
    return CBBSA_RC_OUT_OF_RANGE;
  }
  if (name) *name = api_names[id - CBBSA_FN_MIN];
  return 0;
}

namespace {
// The values count from 1: 2 gives the second name, while 0, a negative value or one past the list
// gives "unknown". The names must be listed in the order of the enumeration.
const char* enum_name(int32_t v, std::initializer_list<const char*> names) {
  int32_t i = 1;
  for (const char* n : names) {
    if (v == i) return n;
    ++i;
  }
  return cbbsa::text(37, "unknown");
}
}  // namespace

int32_t _cbbsa_get_copytype_str(BSA_Handle, const char** name, const CopyType* v) {
  // Only a null pointer is an error. A value outside the enumeration still returns 0, with
  // "unknown" as its name; the two functions after this one behave the same way.
  if (!name || !v) return CBBSA_RC_BAD_PARAMETER;
  *name = enum_name(*v, {"BSACopyType_ANY", "BSACopyType_ARCHIVE", "BSACopyType_BACKUP"});
  return 0;
}

int32_t _cbbsa_get_objectstatus_str(BSA_Handle, const char** name, const ObjectStatus* v) {
  if (!name || !v) return CBBSA_RC_BAD_PARAMETER;
  *name = enum_name(*v, {"BSAObjectStatus_ANY", "BSAObjectStatus_ACTIVE", "BSAObjectStatus_INACTIVE"});
  return 0;
}

int32_t _cbbsa_get_objecttype_str(BSA_Handle, const char** name, const ObjectType* v) {
  if (!name || !v) return CBBSA_RC_BAD_PARAMETER;
  *name = enum_name(*v, {"BSAObjectType_ANY", "BSAObjectType_FILE", "BSAObjectType_DIRECTORY",
                         "BSAObjectType_DATABASE"});
  return 0;
}

const char* cbbsa_vote_str(int32_t vote) { return enum_name(vote, {"BSAVote_COMMIT", "BSAVote_ABORT"}); }

// Picks the row and the level for a code, then leaves formatting, masking and queueing to
// _cbbsa_vmessage(). The arguments must fit the row's long text in number and type; for
// CBBSA_ENTER and CBBSA_LEAVE the routine's id comes before them.
void _cbbsa_message(BSA_Handle h, int32_t code, int32_t form, ...) {
  if (_cbbsa_check_bsahandle(h) != 0) return;
  cbbsa_session_t* s = cbbsa::sess(h);
  // With tracing off the call ends here, before row_of() would load the texts from the catalog.
  if (s->options.debug_level == 0) return;
  const message_row* row = row_of(code);
  if (!row) return;
  va_list ap;
  va_start(ap, form);
  int32_t level = row->level;
  const bool top_is_api = cbbsa::is_api(top_function(s));
  if (code == CBBSA_ENTER || code == CBBSA_LEAVE) {
    // Taking the id off the list also moves ap on to the first argument of the text, so this must
    // happen before ap is passed along, whether or not the id is needed.
    const int32_t id = va_arg(ap, int32_t);  // the routine entered or left; not part of the text
    // Tracing of internal routines is moved to higher debug levels. At level 5 the entry of an API
    // call (4) and its parameters (5) are shown, the entry of an internal routine (6) is not; the
    // parameters of internal routines need 8.
    if (!cbbsa::is_api(id)) level = 6;
  } else if (code == CBBSA_CHANGE_RESULT) {
    if (!top_is_api) level = 6;
  } else if (param_line(code)) {
    if (!top_is_api) level = 8;
  }
  _cbbsa_vmessage(h, code, level, form == CBBSA_LONG ? row->long_text : row->short_text, row->name, ap);
  va_end(ap);
}

// Builds one line in a fixed buffer, masks it, puts it on the session's list and tries to write
// the list. A line that does not fit or cannot be allocated is lost without a report, as there is
// no result to return.
void _cbbsa_vmessage(BSA_Handle h, int32_t code, int32_t level, const char* text, const char* name,
                     va_list ap) {
  if (_cbbsa_check_bsahandle(h) != 0 || !text) return;
  cbbsa_session_t* s = cbbsa::sess(h);
  const int32_t dl = s->options.debug_level;
  // Filtered before anything is formatted; a negative level (options not
  // yet processed) keeps every line until the final level is known.
  if (dl == 0 || (dl > 0 && dl < level)) return;

  char line[LINE_MAX_LEN];
  const int32_t now = static_cast<int32_t>(time(nullptr));
  char when[32] = "";
  nctime(&now, when);
  const char* release = s->options.product_release ? s->options.product_release : RELEASE;
  int n = snprintf(line, sizeof line, "XBSA-%d.%d.%d %s %ld %s %35s: ", 1, 0, 1, release,
                   static_cast<long>(getpid()), when, cbbsa::function_name(top_function(s)));
  if (n < 0 || static_cast<size_t>(n) >= sizeof line) return;
  size_t used = static_cast<size_t>(n);
  // Result codes of the API are always preceded by their symbolic name. The library's own errors,
  // which begin at CBBSA_RC_ABORT_SEQUENCE, get it only from debug level 6 on, and the trace and
  // parameter lines below that code do not get it.
  if (code < 0x400 || (code >= CBBSA_RC_ABORT_SEQUENCE && dl > 5)) {
    n = snprintf(line + used, sizeof line - used, "%s ", name ? name : "");
    if (n < 0 || used + static_cast<size_t>(n) >= sizeof line) return;
    used += static_cast<size_t>(n);
  }
  va_list copy;
  // Formatting uses up the list it reads, so it works on a copy, and the caller remains the one to
  // end ap.
  va_copy(copy, ap);
  n = vsnprintf(line + used, sizeof line - used, text, copy);
  va_end(copy);
  // vsnprintf returns the length the text would have had. With 100 characters used, 411 more fill
  // the buffer to 511 plus the terminating zero and are kept; 412 more are not.
  if (n < 0 || used + static_cast<size_t>(n) >= sizeof line) return;  // 512 or more: dropped
  used += static_cast<size_t>(n);
  if (n == 0) return;  // an empty text: nothing to say
  // Done before the line is copied, so neither the queue nor the trace file receives the value. It
  // needs the complete line, because name and value may come from different arguments.
  cbbsa::mask_secrets(line, sizeof line);

  auto* node = static_cast<message_node*>(malloc(sizeof(message_node)));
  if (!node) return;
  node->text = strdup(line);
  if (!node->text) {
    free(node);
    return;
  }
  node->code = code;
  node->level = level;
  // New lines go to the front, which leaves the list newest first; the flush turns it round.
  node->next = s->message_list;
  s->message_list = node;
  // The result is ignored: if there is no trace file yet or the level is still negative, the flush
  // leaves the list alone and the line waits for a later call.
  _cbbsa_flush_message_list(h, &s->message_list);
}

// Takes over all nodes of the list and frees them, whether written or not, so node and text must
// both come from malloc. When it returns an error the list is untouched and still owned by the
// session.
int32_t _cbbsa_flush_message_list(BSA_Handle h, message_node** list) {
  if (_cbbsa_check_bsahandle(h) != 0) return BSA_RC_BAD_HANDLE;
  cbbsa_session_t* s = cbbsa::sess(h);
  if (!list || !s->options.debug_fp || s->options.debug_level < 0) return CBBSA_RC_BAD_PARAMETER;
  // Reverse to oldest first, then write and free.
  message_node* oldest = nullptr;
  for (message_node* n = *list; n;) {
    // Saved first, because the following line overwrites the link.
    message_node* next = n->next;
    n->next = oldest;
    oldest = n;
    n = next;
  }
  *list = nullptr;
  while (oldest) {
    message_node* next = oldest->next;
    // Tested again because lines queued under a negative level were accepted without a filter. If
    // the final level is 3, a waiting line of level 5 is freed here unwritten.
    if (s->options.debug_level >= oldest->level) {
      // The text goes in as an argument and not as the format, since it may contain percent signs.
      // Flushing after each line keeps the trace complete up to the last message if the process
      // dies.
      vdfprintf(s->options.debug_fp, "%s\n", oldest->text);
      fflush(s->options.debug_fp);
    }
    free(oldest->text);
    free(oldest);
    oldest = next;
  }
  return 0;
}
