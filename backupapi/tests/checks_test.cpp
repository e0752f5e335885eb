// Every argument and record check with its limit and its trace line.
#include <climits>
#include <functional>
#include <memory>

#include "fixture.h"

namespace cbbsa_test {
namespace {

std::string chars(size_t n, char c = 'x') { return std::string(n, c); }

// A caller's string field of exactly `size` bytes, filled without a NUL:
// reading one byte past it is caught by the address sanitizer.
std::unique_ptr<char[]> unterminated(size_t size) {
  std::unique_ptr<char[]> p(new char[size]);
  memset(p.get(), 'u', size);
  return p;
}

// The starting point for the descriptor cases: each changes one field of it, so the code that
// comes back belongs to that field.
ObjectDescriptor good_descriptor() {
  ObjectDescriptor d;
  _cbbsa_init_objectdescriptor(&d);
  return d;
}

QueryDescriptor good_query() {
  QueryDescriptor q;
  _cbbsa_init_querydescriptor(&q);
  return q;
}

// The call takes the handle as an argument so that the test can run the same case twice, first
// with the live session and then with handle 0.
struct CheckCase {
  const char* what;
  std::function<int32_t(BSA_Handle)> call;
  int32_t expect;
  std::string line;  // the line the check writes (without its prefix), "" for none expected
};

const char* const NULL_LINE = "CBBSA_RC_BAD_PARAMETER received parameter %s with value NULL, which is invalid";
// The name must be spelled as the check writes it, which can differ from the field's own spelling:
// "LGName" here, but "lGName" in the length message.
std::string null_line(const char* p) {
  char buf[200];
  snprintf(buf, sizeof buf, NULL_LINE, p);
  return buf;
}

std::vector<CheckCase> cases() {
  // Static because the cases keep its address and run after this function has returned. The same
  // holds for the static records further down.
  static char buf10[10];
  std::vector<CheckCase> c;
  // Adds four cases for one string check: the longest text that fits, a text one longer, a field
  // without a NUL, and null. For lgname with size 31, 30 characters pass and 31 give the code with
  // "(31 >= 31)" in the line.
  auto str = [&](const char* what, int32_t (*fn)(BSA_Handle, const char*), size_t size, int32_t code,
                 const char* field, const char* pname) {
    const std::string fits = chars(size - 1), over = chars(size);
    char text[160];
    // The size stands on both sides because the count expected for an overlong field is the limit
    // itself. The unterminated field, which has no length of its own, expects the same text.
    snprintf(text, sizeof text, "The %s field contained too many characters (%zu >= %zu)", field, size, size);
    const message_row* row = nullptr;
    // The expected line starts with the code's symbolic name, taken from the message table, so the
    // code passed in must have a row there.
    _cbbsa_find_message(0, &row, code);
    // The strings are captured by value; the pointer from c_str() is taken at the time of the
    // call, from the copy that the case owns.
    c.push_back({what, [=](BSA_Handle h) { return fn(h, fits.c_str()); }, 0, ""});
    c.push_back({what, [=](BSA_Handle h) { return fn(h, over.c_str()); }, code, std::string(row->name) + " " + text});
    // The buffer is a temporary of the call expression, so it lives until fn has returned and is
    // then freed.
    c.push_back({what, [=](BSA_Handle h) { return fn(h, unterminated(size).get()); }, code,
                 std::string(row->name) + " " + text});
    // Without a pname the null case expects 0 and no line. Only the security token is added that
    // way, and its null case is replaced straight afterwards.
    c.push_back({what, [=](BSA_Handle h) { return fn(h, nullptr); }, pname ? CBBSA_RC_BAD_PARAMETER : 0,
                 pname ? null_line(pname) : ""});
  };
  str("lgname", _cbbsa_check_lgname, 31, BSA_RC_LGNAME_TOO_LONG, "lGName", "LGName");
  str("copygpname", _cbbsa_check_copygpname, 31, BSA_RC_COPYGPNAME_TOO_LONG, "copyGpName", "CopyGpName");
  str("resourcetype", _cbbsa_check_resourcetype, 31, BSA_RC_RESOURCETYPE_TOO_LONG, "resourceType", "ResourceType");
  str("description", _cbbsa_check_description, 256, BSA_RC_DESCRIPTION_TOO_LONG, "description", "Description");
  str("objectinfo", _cbbsa_check_objectinfo, 512, BSA_RC_OBJECTINFO_TOO_LONG, "objectInfo", "ObjectInfo");
  // The token's null case ends as BSA_RC_NULL_SECURITYTOKEN.
  str("securitytoken", _cbbsa_check_securitytoken, 64, BSA_RC_SECURITYTOKEN_TOO_LONG, "securityToken", nullptr);
  // Replaces the null case that str has just added as its fourth, so this must directly follow
  // that call. The line shows the general bad-parameter code being turned into the token's own
  // code.
  c.back() = {"securitytoken null", [](BSA_Handle h) { return _cbbsa_check_securitytoken(h, nullptr); },
              BSA_RC_NULL_SECURITYTOKEN,
              "changed result code from CBBSA_RC_BAD_PARAMETER (1074) to BSA_RC_NULL_SECURITYTOKEN (68)"};

  // The copies are capped at the field sizes. A text of 1024 fills a field and leaves no NUL,
  // while one of 1023 keeps the last zero byte from the memset. The shared pointer keeps the
  // record alive inside the case; std::function needs a copyable target, which a captured
  // unique_ptr would not give.
  auto name = [](const std::string& space, const std::string& path) {
    auto n = std::make_shared<ObjectName>();
    memset(n.get(), 0, sizeof *n);
    memcpy(n->objectSpaceName, space.data(), std::min(space.size(), sizeof n->objectSpaceName));
    memcpy(n->pathName, path.data(), std::min(path.size(), sizeof n->pathName));
    return n;
  };
  // With both fields too long, the expected code names the object space, which fixes the order in
  // which the two are reported.
  auto on_both = name(chars(1024), chars(1024));
  // The space name is short here, so the path's own limit is reached.
  auto on_path = name("/db", chars(1024));
  auto on_ok = name(chars(1023), chars(1023));
  c.push_back({"objectname both long", [=](BSA_Handle h) { return _cbbsa_check_objectname(h, on_both.get()); },
               BSA_RC_OBJECTSPACENAME_TOO_LONG,
               "BSA_RC_OBJECTSPACENAME_TOO_LONG The objectSpaceName field contained too many characters (1024 >= 1024)"});
  c.push_back({"objectname path long", [=](BSA_Handle h) { return _cbbsa_check_objectname(h, on_path.get()); },
               BSA_RC_PATHNAME_TOO_LONG,
               "BSA_RC_PATHNAME_TOO_LONG The pathName field contained too many characters (1024 >= 1024)"});
  c.push_back({"objectname fits", [=](BSA_Handle h) { return _cbbsa_check_objectname(h, on_ok.get()); }, 0, ""});
  c.push_back({"objectname null", [](BSA_Handle h) { return _cbbsa_check_objectname(h, nullptr); },
               BSA_RC_NULL_OBJECTNAME,
               "changed result code from CBBSA_RC_BAD_PARAMETER (1074) to BSA_RC_NULL_OBJECTNAME (21)"});

  // Works as the object name helper does, with fields of 64 bytes: 63 characters keep a
  // terminating NUL and 64 do not.
  auto owner = [](const std::string& bsa, const std::string& app) {
    auto o = std::make_shared<ObjectOwner>();
    memset(o.get(), 0, sizeof *o);
    memcpy(o->bsaObjectOwner, bsa.data(), std::min(bsa.size(), sizeof o->bsaObjectOwner));
    memcpy(o->appObjectOwner, app.data(), std::min(app.size(), sizeof o->appObjectOwner));
    return o;
  };
  // With both too long, the application's owner is the one reported. The next record shortens that
  // one to bring out the other code.
  auto oo_both = owner(chars(64), chars(64));
  auto oo_bsa = owner(chars(64), "app");
  auto oo_ok = owner(chars(63), chars(63));
  c.push_back({"objectowner both long", [=](BSA_Handle h) { return _cbbsa_check_objectowner(h, oo_both.get()); },
               BSA_RC_APP_OBJECTOWNER_TOO_LONG,
               "BSA_RC_APP_OBJECTOWNER_TOO_LONG The appObjectOwner field contained too many characters (64 >= 64)"});
  c.push_back({"objectowner bsa long", [=](BSA_Handle h) { return _cbbsa_check_objectowner(h, oo_bsa.get()); },
               BSA_RC_BSA_OBJECTOWNER_TOO_LONG,
               "BSA_RC_BSA_OBJECTOWNER_TOO_LONG The bsaObjectOwner field contained too many characters (64 >= 64)"});
  c.push_back({"objectowner fits", [=](BSA_Handle h) { return _cbbsa_check_objectowner(h, oo_ok.get()); }, 0, ""});
  c.push_back({"objectowner null", [](BSA_Handle h) { return _cbbsa_check_objectowner(h, nullptr); },
               BSA_RC_NULL_OBJECTOWNER,
               "changed result code from CBBSA_RC_BAD_PARAMETER (1074) to BSA_RC_NULL_OBJECTOWNER (66)"});

  static CopyId cid{};
  c.push_back({"copyid", [](BSA_Handle h) { return _cbbsa_check_copyid(h, &cid); }, 0, ""});
  c.push_back({"copyid null", [](BSA_Handle h) { return _cbbsa_check_copyid(h, nullptr); }, CBBSA_RC_BAD_PARAMETER,
               null_line("CopyId")});
  c.push_back({"restoreorder null", [](BSA_Handle h) { return _cbbsa_check_restoreorder(h, nullptr); },
               CBBSA_RC_BAD_PARAMETER, null_line("RestoreOrder")});
  c.push_back({"objectsize null", [](BSA_Handle h) { return _cbbsa_check_objectsize(h, nullptr); },
               CBBSA_RC_BAD_PARAMETER, null_line("ObjectSize")});
  c.push_back({"streamhandle null", [](BSA_Handle h) { return _cbbsa_check_streamhandle(h, nullptr); },
               CBBSA_RC_BAD_PARAMETER, null_line("StreamHandle")});
  // The address of a CopyId serves as the stream handle: the case needs a pointer that is not
  // null.
  c.push_back({"streamhandle", [](BSA_Handle h) { return _cbbsa_check_streamhandle(h, &cid); }, 0, ""});

  // The checks take a pointer, so each closure holds the number and puts it into a local variable
  // when it runs. The casts let the table use numbers that are meant to be refused.
  auto ct = [](int32_t v) { return [v](BSA_Handle h) { CopyType x = static_cast<CopyType>(v); return _cbbsa_check_copytype(h, &x); }; };
  auto ot = [](int32_t v) { return [v](BSA_Handle h) { ObjectType x = static_cast<ObjectType>(v); return _cbbsa_check_objecttype(h, &x); }; };
  auto os = [](int32_t v) { return [v](BSA_Handle h) { ObjectStatus x = static_cast<ObjectStatus>(v); return _cbbsa_check_objectstatus(h, &x); }; };
  c.push_back({"copytype 0", ct(0), BSA_RC_INVALID_COPYTYPE,
               "BSA_RC_INVALID_COPYTYPE the copyType field contained an unrecognized value of 0"});
  // 3 passes and 4 is refused, so the upper limit of the copy type lies between them.
  c.push_back({"copytype 3", ct(3), 0, ""});
  c.push_back({"copytype 4", ct(4), BSA_RC_INVALID_COPYTYPE,
               "BSA_RC_INVALID_COPYTYPE the copyType field contained an unrecognized value of 4"});
  c.push_back({"copytype null", [](BSA_Handle h) { return _cbbsa_check_copytype(h, nullptr); },
               CBBSA_RC_BAD_PARAMETER, null_line("CopyType")});
  // The object type reaches one further than the copy type: 4 is still accepted and 5 is not.
  c.push_back({"objecttype 4", ot(4), 0, ""});
  c.push_back({"objecttype 5", ot(5), BSA_RC_INVALID_OBJECTTYPE, "BSA_RC_INVALID_OBJECTTYPE the objectType is invalid (5)"});
  c.push_back({"objecttype null", [](BSA_Handle h) { return _cbbsa_check_objecttype(h, nullptr); },
               CBBSA_RC_BAD_PARAMETER, null_line("ObjectType")});
  c.push_back({"objectstatus 1", os(1), 0, ""});
  c.push_back({"objectstatus 4", os(4), BSA_RC_INVALID_OBJECTSTATUS,
               "BSA_RC_INVALID_OBJECTSTATUS the objectStatus field contained an unrecognized value of 4"});
  c.push_back({"objectstatus null", [](BSA_Handle h) { return _cbbsa_check_objectstatus(h, nullptr); },
               CBBSA_RC_BAD_PARAMETER, null_line("ObjectStatus")});

  // This check is handed the whole descriptor, not the number, so every call builds one and sets
  // its version.
  auto version = [](uint32_t v) {
    return [v](BSA_Handle h) {
      ObjectDescriptor d = good_descriptor();
      d.version = v;
      return _cbbsa_check_version(h, &d);
    };
  };
  // Version 0 is accepted as well as the 1 that the initialiser writes.
  c.push_back({"version 0", version(0), 0, ""});
  c.push_back({"version 1", version(1), 0, ""});
  c.push_back({"version 2", version(2), BSA_RC_INVALID_VERSION,
               "BSA_RC_INVALID_VERSION the version field contained an unrecognized value of 2"});
  // The line prints the unsigned field as a signed number, so 0xFFFFFFFF appears as -1.
  c.push_back({"version all ones", version(0xFFFFFFFFu), BSA_RC_INVALID_VERSION,
               "BSA_RC_INVALID_VERSION the version field contained an unrecognized value of -1"});
  c.push_back({"version null", [](BSA_Handle h) { return _cbbsa_check_version(h, nullptr); }, CBBSA_RC_BAD_PARAMETER,
               null_line("Version")});

  // The arguments follow the order of DataBlock: bufferLength, numBytes, bufferPtr.
  auto block = [](uint16_t len, uint16_t num, void* p) {
    return [=](BSA_Handle h) {
      DataBlock b{len, num, p};
      return _cbbsa_check_datablock(h, &b);
    };
  };
  char inconsistent[200];
  // Built at run time because the line holds the buffer's address in decimal, which can differ
  // from run to run. The case copies the text into a string, so this array need not outlive the
  // function.
  snprintf(inconsistent, sizeof inconsistent,
           "BSA_RC_INVALID_DATABLOCK the dataBlock parameter contained inconsistent values: bufferLength: 10, "
           "bufferPtr: %ld, numBytes: 11",
           static_cast<long>(reinterpret_cast<intptr_t>(buf10)));
  // numBytes may equal bufferLength: 10 of 10 passes, and 11 of 10 is inconsistent.
  c.push_back({"datablock full", block(10, 10, buf10), 0, ""});
  c.push_back({"datablock over", block(10, 11, buf10), BSA_RC_INVALID_DATABLOCK, inconsistent});
  // A length of 10 needs a buffer even though numBytes is 0, so the null pointer has its own code.
  c.push_back({"datablock no buffer", block(10, 0, nullptr), BSA_RC_NULL_BUFFER,
               "BSA_RC_NULL_BUFFER an buffer pointer is required"});
  c.push_back({"datablock empty", block(0, 0, buf10), 0, ""});
  c.push_back({"datablock null", [](BSA_Handle h) { return _cbbsa_check_datablock(h, nullptr); },
               BSA_RC_NULL_DATABLOCK,
               "changed result code from CBBSA_RC_BAD_PARAMETER (1074) to BSA_RC_NULL_DATABLOCK (20)"});

  // mutable because the check takes a pointer through which it can rewrite the time. The case
  // keeps its copy between calls, so the run with handle 0 sees what the first run left.
  auto tm_case = [](BSA_Tm t) { return [t](BSA_Handle h) mutable { return _cbbsa_check_struct_tm(h, &t); }; };
  // All zero means day 0 of January 1900. The empty line means that the trace is not searched, not
  // that it must be empty.
  c.push_back({"struct tm zero", tm_case(BSA_Tm{}), BSA_RC_INVALID_TIME, ""});
  // Months count from 0 and years from 1900, so this is 12:00 on 1 June 2020; the final -1 leaves
  // daylight saving to be worked out by the conversion.
  c.push_back({"struct tm good", tm_case(BSA_Tm{0, 0, 12, 1, 5, 120, 0, 0, -1}), 0, ""});
  // The month count alone would carry millions of years into a year that is already INT_MAX, so
  // the normalised year does not fit an int and the conversion fails.
  c.push_back({"struct tm unconvertible", tm_case(BSA_Tm{0, 0, 0, 1, INT_MAX, INT_MAX, 0, 0, 0}), CBBSA_RC_BAD_PARAMETER,
               "CBBSA_RC_BAD_PARAMETER received parameter struct tm with value (value could not be converted), which "
               "is invalid"});
  c.push_back({"struct tm null", [](BSA_Handle h) { return _cbbsa_check_struct_tm(h, nullptr); },
               CBBSA_RC_BAD_PARAMETER, null_line("struct tm")});

  // Each call starts from a fresh descriptor, because the check can normalise the times in place;
  // nothing carries over to the run with handle 0.
  auto desc = [](std::function<void(ObjectDescriptor&)> f) {
    return [f](BSA_Handle h) {
      ObjectDescriptor d = good_descriptor();
      f(d);
      return _cbbsa_check_objectdescriptor(h, &d);
    };
  };
  // A newly initialised descriptor has all-zero times, which the time check alone refuses with
  // BSA_RC_INVALID_TIME. The descriptor check still has to succeed, and the line records that
  // change of result.
  c.push_back({"descriptor good", desc([](ObjectDescriptor&) {}), 0,
               "changed result code from BSA_RC_INVALID_TIME (56) to BSA_RC_SUCCESS (0)"});
  // The line stops before the number. This works because the test compares only the start of a
  // traced line.
  c.push_back({"descriptor version", desc([](ObjectDescriptor& d) { d.version = 2; }), BSA_RC_INVALID_VERSION,
               "BSA_RC_INVALID_VERSION the version field contained an unrecognized value"});
  c.push_back({"descriptor copytype", desc([](ObjectDescriptor& d) { d.copyType = static_cast<CopyType>(0); }),
               BSA_RC_INVALID_COPYTYPE, "BSA_RC_INVALID_COPYTYPE the copyType field contained an unrecognized value"});
  // Fills the field to its last byte, so there is no NUL before the next field of the same
  // structure begins; only the size limit ends the text.
  c.push_back({"descriptor lgname", desc([](ObjectDescriptor& d) { memset(d.lGName, 'l', sizeof d.lGName); }),
               BSA_RC_LGNAME_TOO_LONG, "BSA_RC_LGNAME_TOO_LONG The lGName field contained too many characters"});
  c.push_back({"descriptor objectinfo",
               desc([](ObjectDescriptor& d) { memset(d.objectInfo, 'i', sizeof d.objectInfo); }),
               BSA_RC_OBJECTINFO_TOO_LONG,
               "BSA_RC_OBJECTINFO_TOO_LONG The objectInfo field contained too many characters"});
  c.push_back({"descriptor null", [](BSA_Handle h) { return _cbbsa_check_objectdescriptor(h, nullptr); },
               BSA_RC_NULL_OBJECTDESCRIPTOR,
               "changed result code from CBBSA_RC_BAD_PARAMETER (1074) to BSA_RC_NULL_OBJECTDESCRIPTOR (65)"});

  // The same pattern as for object descriptors: a fresh valid query, one change, then the check.
  auto query = [](std::function<void(QueryDescriptor&)> f) {
    return [f](BSA_Handle h) {
      QueryDescriptor q = good_query();
      f(q);
      return _cbbsa_check_querydescriptor(h, &q);
    };
  };
  c.push_back({"query good", query([](QueryDescriptor&) {}), 0, ""});
  c.push_back({"query status", query([](QueryDescriptor& q) { q.objectStatus = static_cast<ObjectStatus>(4); }),
               BSA_RC_INVALID_OBJECTSTATUS,
               "BSA_RC_INVALID_OBJECTSTATUS the objectStatus field contained an unrecognized value"});
  c.push_back({"query description", query([](QueryDescriptor& q) { memset(q.description, 'd', 256); }),
               BSA_RC_DESCRIPTION_TOO_LONG,
               "BSA_RC_DESCRIPTION_TOO_LONG The description field contained too many characters"});
  // A null query descriptor keeps the general bad-parameter code, whereas a null object descriptor
  // gets a code of its own.
  c.push_back({"query null", [](BSA_Handle h) { return _cbbsa_check_querydescriptor(h, nullptr); },
               CBBSA_RC_BAD_PARAMETER, null_line("QueryDescriptor")});

  // Makes three cases for a record type: a null pointer, a dead magic number and a live one. Each
  // sets the magic number just before its check, so they do not depend on their order. The name
  // serves both as the case's title and as the parameter name in the expected line.
  auto rec = [](const char* name, auto fn, auto* r) {
    return std::vector<CheckCase>{
        {name, [=](BSA_Handle h) { return fn(h, nullptr); }, CBBSA_RC_BAD_PARAMETER, null_line(name)},
        {name, [=](BSA_Handle h) { r->magic = CBBSA_MAGIC_DEAD; return fn(h, r); }, CBBSA_RC_BAD_PARAMETER,
         std::string("CBBSA_RC_BAD_PARAMETER received parameter ") + name +
             " with value (has a bad magic number), which is invalid"},
        {name, [=](BSA_Handle h) { r->magic = CBBSA_MAGIC_LIVE; return fn(h, r); }, 0, ""},
    };
  };
  static cbbsa_index_t index_rec{};
  static cbbsa_object_t object_rec{};
  static cbbsa_options_t options_rec{};
  static cbbsa_restore_t restore_rec{};
  static cbbsa_saveset_t saveset_rec{};
  static cbbsa_query_t query_rec{};
  for (auto& v : {rec("cbbsa_index_t", _cbbsa_check_cbbsa_index_t, &index_rec),
                  rec("cbbsa_object_t", _cbbsa_check_cbbsa_object_t, &object_rec),
                  rec("cbbsa_options_t", _cbbsa_check_cbbsa_options_t, &options_rec),
                  rec("cbbsa_restore_t", _cbbsa_check_cbbsa_restore_t, &restore_rec),
                  rec("cbbsa_saveset_t", _cbbsa_check_cbbsa_saveset_t, &saveset_rec)})
    c.insert(c.end(), v.begin(), v.end());
  // The query record is handled apart from rec because a live magic number is not enough for it:
  // its check also refuses a bad descriptor inside the record.
  c.push_back({"cbbsa_query_t null", [](BSA_Handle h) { return _cbbsa_check_cbbsa_query_t(h, nullptr); },
               CBBSA_RC_BAD_PARAMETER, null_line("cbbsa_query_t")});
  c.push_back({"cbbsa_query_t live",
               [](BSA_Handle h) {
                 // Prepares the record and then the descriptor inside it. The next case reuses
                 // this static record, so it must come after this one.
                 _cbbsa_init_cbbsa_query_t(h, &query_rec);
                 _cbbsa_init_querydescriptor(&query_rec.query);
                 return _cbbsa_check_cbbsa_query_t(h, &query_rec);
               },
               0, ""});
  c.push_back({"cbbsa_query_t bad descriptor",
               [](BSA_Handle h) {
                 // Only the object type is changed, to 9, beyond the accepted 4; the rest stays as
                 // the previous case prepared it.
                 query_rec.query.objectType = static_cast<ObjectType>(9);
                 return _cbbsa_check_cbbsa_query_t(h, &query_rec);
               },
               BSA_RC_INVALID_OBJECTTYPE, "BSA_RC_INVALID_OBJECTTYPE the objectType is invalid (9)"});
  return c;
}

TEST_F(XbsaSession, EveryCheckWithItsLimitAndMessage) {
  trace(7);
  for (const CheckCase& c : cases()) {
    SCOPED_TRACE(c.what);
    // ASSERT and not EXPECT: without a closed and reopened trace file, the remaining cases would
    // read the wrong lines.
    ASSERT_EQ(_cbbsa_close_file(h, &s->options), 0);
    // Removed while closed, so that the file opened next holds no line of an earlier case that
    // could satisfy this one.
    unlink(trace_path.c_str());
    ASSERT_EQ(_cbbsa_open_message_file(h, &s->options), 0);
    EXPECT_EQ(c.call(h), c.expect);
    // The stack fills from its high end downwards, so top equal to CBBSA_STACK_SIZE means that it
    // is empty.
    EXPECT_EQ(s->sequence.top, CBBSA_STACK_SIZE) << "the check left its frame on the stack";
    if (!c.line.empty()) {
      bool found = false;
      // rfind with position 0 matches only at the start of the line, so an expected text may leave
      // off the end of a message.
      for (const auto& l : lines()) found = found || l.rfind(c.line, 0) == 0;
      EXPECT_TRUE(found) << c.line;
    }
    // A bad handle gives 6 from every check, with nothing traced.
    const size_t before = raw_lines().size();
    // The same arguments, good or bad, must now give the handle's code, so the handle has to be
    // judged before them. The line count is taken after the first call, so only this one could
    // change it.
    EXPECT_EQ(c.call(0), BSA_RC_BAD_HANDLE);
    EXPECT_EQ(raw_lines().size(), before);
  }
}

TEST_F(XbsaSession, ChecksRunInTheFrame) {
  trace(6);
  EXPECT_EQ(_cbbsa_check_lgname(h, "lg"), 0);
  // has_line compares the whole text after the prefix, so here the wording must agree to the end,
  // unlike in the table test.
  EXPECT_TRUE(has_line("(0) entering routine _cbbsa_check_lgname"));
  EXPECT_TRUE(has_line("(0) leaving routine _cbbsa_check_lgname with result BSA_RC_SUCCESS (0)"));
}

TEST_F(XbsaSession, DescriptorTimesAreNormalisedInPlace) {
  ObjectDescriptor d = good_descriptor();
  // Counted from 0, month 12 is one past December, so the time becomes 15 January 2021: month 0,
  // year 121, with the day unchanged.
  d.createTime = BSA_Tm{0, 0, 12, 15, 12, 120, 0, 0, -1};  // month 12 of 2020
  EXPECT_EQ(_cbbsa_check_objectdescriptor(h, &d), 0);
  EXPECT_EQ(d.createTime.tm_mon, 0);
  EXPECT_EQ(d.createTime.tm_year, 121);
  EXPECT_EQ(d.createTime.tm_mday, 15);
  // A failed check leaves everything else as it was.
  ObjectDescriptor bad = good_descriptor();
  bad.objectType = static_cast<ObjectType>(5);
  // Copied after the type is broken, so the comparison of all bytes below shows only what the
  // check itself wrote.
  ObjectDescriptor copy = bad;
  EXPECT_EQ(_cbbsa_check_objectdescriptor(h, &bad), BSA_RC_INVALID_OBJECTTYPE);
  EXPECT_EQ(memcmp(&bad, &copy, sizeof bad), 0);
}

}  // namespace
}  // namespace cbbsa_test
