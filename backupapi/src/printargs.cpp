// Parameter lines of the trace: the arguments of the API calls on entry and,
// after a successful call, their outputs.
#include "cbbsa.h"
#include "hostbase/timefmt.h"

namespace {

// A caller's field as a terminated text, cut at the field's size.
template <size_t N>
struct Bounded {
  // One more than the field, so a field filled to its last byte still gets a terminator.
  char text[N + 1];
  // Taking the array by reference lets N follow from the field itself. strnlen never reads past
  // it: a 4-byte field holding "abcd" without a terminator gives len 4 and a zero in text[4].
  explicit Bounded(const char (&field)[N]) {
    const size_t len = strnlen(field, N);
    memcpy(text, field, len);
    text[len] = '\0';
  }
};

// Does not test its pointer: callers pass a member of a descriptor already checked, or test it
// themselves.
void print_owner(BSA_Handle h, const ObjectOwner* o) {
  Bounded app(o->appObjectOwner), bsa(o->bsaObjectOwner);
  _cbbsa_message(h, CBBSA_OBJECTOWNER_PARAM, CBBSA_LONG, app.text, bsa.text);
}

void print_name(BSA_Handle h, const ObjectName* n) {
  Bounded space(n->objectSpaceName), path(n->pathName);
  _cbbsa_message(h, CBBSA_OBJECTNAME_PARAM, CBBSA_LONG, space.text, path.text);
}

void print_time(BSA_Handle h, const char* label, BSA_Tm* t) {
  // An all-zero time counts as not set and gives 0 without a conversion.
  const int64_t secs = cbbsa_tm_is_zero(t) ? 0 : cbbsa_mktime(t);
  char when[32] = "";
  // Zero or a negative result leaves the text empty, so the line then carries the number alone.
  if (secs > 0) {
    // nctime takes a pointer to 32-bit seconds, hence the separate variable.
    const int32_t t32 = static_cast<int32_t>(secs);
    nctime(&t32, when);
  }
  _cbbsa_message(h, CBBSA_TIME_PARAM, CBBSA_LONG, label, when, static_cast<unsigned long>(secs));
}

// The halves are printed as two numbers, not joined into one.
void print_u64(BSA_Handle h, const char* label, const BSA_UInt64& v) {
  _cbbsa_message(h, CBBSA_UINT64_PARAM, CBBSA_LONG, label, static_cast<unsigned long>(v.high),
                 static_cast<unsigned long>(v.low));
}

template <size_t N>
void print_string(BSA_Handle h, const char* label, const char (&field)[N]) {
  Bounded s(field);
  _cbbsa_message(h, CBBSA_STRING_PARAM, CBBSA_LONG, label, s.text);
}

template <class E, class F>
void print_enum(BSA_Handle h, const char* label, const E* v, F namer) {
  // Stays null if the namer sets nothing. The line then shows an empty name, but still the number,
  // so an unknown value can be read from the trace.
  const char* name = nullptr;
  namer(h, &name, v);
  _cbbsa_message(h, CBBSA_ENUM_PARAM, CBBSA_LONG, label, name ? name : "", static_cast<int>(*v));
}

}  // namespace

// Shows the lengths and the address of the buffer, never the bytes it holds. Like the two
// descriptor printers, it accepts null and prints nothing, so callers can pass an API argument on
// untested.
void _cbbsa_print_datablock(BSA_Handle h, const DataBlock* b) {
  if (!b) return;
  _cbbsa_message(h, CBBSA_PARAM_INFO, CBBSA_LONG, "DataBlockPtr");
  _cbbsa_message(h, CBBSA_UINT16_PARAM, CBBSA_LONG, "bufferLen", static_cast<unsigned>(b->bufferLen));
  _cbbsa_message(h, CBBSA_UINT16_PARAM, CBBSA_LONG, "numBytes", static_cast<unsigned>(b->numBytes));
  _cbbsa_message(h, CBBSA_POINTER_PARAM, CBBSA_LONG, "bufferPtr", b->bufferPtr);
}

// The descriptor is not const because print_time passes its time on through a non-const pointer.
// The caller's text fields go through Bounded, so they need no terminator.
void _cbbsa_print_objectdescriptor(BSA_Handle h, ObjectDescriptor* d) {
  if (!d) return;
  _cbbsa_message(h, CBBSA_PARAM_INFO, CBBSA_LONG, "ObjectDescriptorPtr");
  _cbbsa_message(h, CBBSA_UINT32_PARAM, CBBSA_LONG, "version", static_cast<unsigned long>(d->version));
  print_owner(h, &d->objectOwner);
  print_name(h, &d->objectName);
  print_time(h, "createTime", &d->createTime);
  print_enum(h, "copyType", &d->copyType, _cbbsa_get_copytype_str);
  print_u64(h, "copyId", d->copyId);
  print_u64(h, "restoreOrder", d->restoreOrder);
  print_string(h, "lifeCycleGroupName", d->lGName);
  print_string(h, "copyGpName", d->copyGpName);
  print_u64(h, "objectSize", d->objectSize);
  print_string(h, "resourceType", d->resourceType);
  print_enum(h, "objectType", &d->objectType, _cbbsa_get_objecttype_str);
  print_enum(h, "objectStatus", &d->objectStatus, _cbbsa_get_objectstatus_str);
  print_string(h, "description", d->description);
  print_string(h, "objectInfo", d->objectInfo);
}

// The lower and upper time bounds are separate lines; a bound left all zero shows an empty text
// and 0.
void _cbbsa_print_querydescriptor(BSA_Handle h, QueryDescriptor* q) {
  if (!q) return;
  _cbbsa_message(h, CBBSA_PARAM_INFO, CBBSA_LONG, "QueryDescriptorPtr");
  print_owner(h, &q->objectOwner);
  print_name(h, &q->objectName);
  print_time(h, "createTimeLB", &q->createTimeLB);
  print_time(h, "createTimeUB", &q->createTimeUB);
  print_time(h, "expireTimeLB", &q->expireTimeLB);
  print_time(h, "expireTimeUB", &q->expireTimeUB);
  print_enum(h, "copyType", &q->copyType, _cbbsa_get_copytype_str);
  print_string(h, "lifeCycleGroupName", q->lGName);
  print_string(h, "copyGpName", q->copyGpName);
  print_string(h, "resourceType", q->resourceType);
  print_enum(h, "objectType", &q->objectType, _cbbsa_get_objecttype_str);
  print_enum(h, "objectStatus", &q->objectStatus, _cbbsa_get_objectstatus_str);
  print_string(h, "description", q->description);
}

// The vector must end in a null pointer. An empty one prints just the heading line, which tells it
// apart from a null one, for which nothing appears.
void _cbbsa_print_char_vector(BSA_Handle h, char** v, const char* name) {
  if (!v || !name) return;
  _cbbsa_message(h, CBBSA_PARAM_INFO, CBBSA_LONG, name);
  for (char** p = v; *p; ++p) _cbbsa_message(h, CBBSA_STRING_PARAM, CBBSA_LONG, name, *p);
}

// The list carries no types, so the reads in each case must follow the order and types of that
// call's arguments exactly; a mismatch is undefined behaviour. Change a case together with the
// code that passes its arguments.
void _cbbsa_print_args(BSA_Handle h, int32_t id, va_list ap) {
  switch (id) {
    case ID_BSACreateObject:
    case ID_BSAGetObject: {
      // Both arguments are read before either is printed, in the order they were passed.
      auto* d = va_arg(ap, ObjectDescriptor*);
      auto* b = va_arg(ap, DataBlock*);
      _cbbsa_print_objectdescriptor(h, d);
      _cbbsa_print_datablock(h, b);
      break;
    }
    case ID_BSAEndTxn: {
      // Read as int because narrower integers are promoted when passed through a variable argument
      // list.
      const int vote = va_arg(ap, int);
      _cbbsa_message(h, CBBSA_ENUM_PARAM, CBBSA_LONG, "vote", cbbsa_vote_str(vote), vote);
      break;
    }
    case ID_BSAGetData:
    case ID_BSASendData:
      _cbbsa_print_datablock(h, va_arg(ap, DataBlock*));
      break;
    // The token comes before the owner, so it has to be read to reach the next argument. From
    // there on the case is shared with BSAGetEnvironment.
    case ID_BSAInit:
      (void)va_arg(ap, char*);  // the token is never shown
      [[fallthrough]];
    case ID_BSAGetEnvironment: {
      auto* owner = va_arg(ap, ObjectOwner*);
      _cbbsa_message(h, CBBSA_PARAM_INFO, CBBSA_LONG, "ObjectOwnerPtr");
      // The heading above appears even for a null owner, so the trace shows that the argument was
      // there but empty.
      if (owner) print_owner(h, owner);
      char** env = nullptr;
      // BSAInit receives the vector itself, while BSAGetEnvironment receives the place where it is
      // stored. That needs one more step, taken only if the place is not null.
      if (id == ID_BSAInit) {
        env = va_arg(ap, char**);
      } else {
        char*** where = va_arg(ap, char***);
        env = where ? *where : nullptr;
      }
      _cbbsa_print_char_vector(h, env, "environmentPtr");
      break;
    }
    case ID_BSAGetNextQueryObject:
      _cbbsa_print_objectdescriptor(h, va_arg(ap, ObjectDescriptor*));
      break;
    case ID_BSAMarkObjectInactive: {
      auto* n = va_arg(ap, ObjectName*);
      _cbbsa_message(h, CBBSA_PARAM_INFO, CBBSA_LONG, "ObjectNamePtr");
      if (n) print_name(h, n);
      break;
    }
    case ID_BSAQueryObject: {
      auto* q = va_arg(ap, QueryDescriptor*);
      auto* d = va_arg(ap, ObjectDescriptor*);
      _cbbsa_print_querydescriptor(h, q);
      _cbbsa_print_objectdescriptor(h, d);
      break;
    }
    case ID_BSASetEnvironment:
      _cbbsa_print_char_vector(h, va_arg(ap, char**), "environmentPtr");
      break;
    // Other calls print no parameters, and their list is left unread.
    default:
      break;
  }
}
