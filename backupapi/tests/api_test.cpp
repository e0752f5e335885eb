// The exported calls on handles that are not live sessions, and the calls
// that answer "not implemented".
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fixture.h"

namespace cbbsa_test {
namespace {

// Every call that takes a handle, with harmless arguments.
std::vector<std::pair<const char*, std::function<int32_t(BSA_Handle)>>> all_calls() {
  // Static, so that the lambdas can use them without a capture and they outlive this function,
  // whose result is called later.
  static ObjectDescriptor d;
  static QueryDescriptor q;
  static DataBlock b;
  static ObjectName n;
  static ObjectOwner o;
  static CopyId id;
  static char tok[] = "t";
  static char* env[] = {nullptr};
  return {
      {"BSABeginTxn", [](BSA_Handle h) { return BSABeginTxn(h); }},
      {"BSAChangeToken", [](BSA_Handle h) { return BSAChangeToken(h, tok, tok); }},
      {"BSACreateObject", [](BSA_Handle h) { return BSACreateObject(h, &d, &b); }},
      {"BSACreateObjectF", [](BSA_Handle h) { return BSACreateObjectF(h, &d, &b); }},
      {"BSADeleteObject", [](BSA_Handle h) { return BSADeleteObject(h, BSACopyType_BACKUP, &n, &id); }},
      {"BSAEndData", [](BSA_Handle h) { return BSAEndData(h); }},
      {"BSAEndTxn", [](BSA_Handle h) { return BSAEndTxn(h, BSAVote_COMMIT); }},
      {"BSAGetData", [](BSA_Handle h) { return BSAGetData(h, &b); }},
      {"BSAGetEnvironment", [](BSA_Handle h) { char** e = nullptr; return BSAGetEnvironment(h, &o, &e); }},
      {"BSAGetNextQueryObject", [](BSA_Handle h) { return BSAGetNextQueryObject(h, &d); }},
      {"BSAGetObject", [](BSA_Handle h) { return BSAGetObject(h, &d, &b); }},
      {"BSAGetObjectF", [](BSA_Handle h) { return BSAGetObjectF(h, &d, &b); }},
      {"BSAMarkObjectInactive", [](BSA_Handle h) { return BSAMarkObjectInactive(h, &n); }},
      {"BSAQueryObject", [](BSA_Handle h) { return BSAQueryObject(h, &q, &d); }},
      {"BSASendData", [](BSA_Handle h) { return BSASendData(h, &b); }},
      {"BSASetEnvironment", [](BSA_Handle h) { return BSASetEnvironment(h, env); }},
      {"BSATerminate", [](BSA_Handle h) { return BSATerminate(h); }},
  };
}

// Runs the whole call table against a null, a freed and a foreign handle, then shows that a listed
// record is refused by its marker alone.
TEST_F(XbsaSession, DeadAndForeignHandlesAreRefusedUntouched) {
  trace(9);
  // Counted once tracing is on, so that a line written by a refused call would show as a
  // difference at the end. Creating and destroying the extra record falls within the count too.
  const size_t before = raw_lines().size();
  // A record that was freed: never read again (the sanitizer build would
  // report the access).
  BSA_Handle freed = 0;
  ASSERT_EQ(_cbbsa_create_cbbsa_session_t(&freed), 0);
  cbbsa::destroy_session(cbbsa::sess(freed));
  // Memory that merely looks like a live record.
  std::vector<uint32_t> fake(sizeof(cbbsa_session_t) / 4 + 1, CBBSA_MAGIC_LIVE);
  // Every 32-bit word holds the live marker, so the magic matches wherever the field lies. Only
  // the set of live handles can tell this memory from a session.
  const BSA_Handle foreign = reinterpret_cast<BSA_Handle>(fake.data());
  for (auto& [name, call] : all_calls()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(0), BSA_RC_BAD_HANDLE);
    EXPECT_EQ(call(freed), BSA_RC_BAD_HANDLE);
    EXPECT_EQ(call(foreign), BSA_RC_BAD_HANDLE);
  }
  // A changed word would mean that a call wrote into memory it should have refused.
  for (uint32_t w : fake) EXPECT_EQ(w, CBBSA_MAGIC_LIVE);
  EXPECT_EQ(raw_lines().size(), before);
  // A live record whose marker was overwritten is dead too.
  s->magic = CBBSA_MAGIC_DEAD;
  // This handle is still in the set, so the refusal comes from the second test of
  // _cbbsa_check_bsahandle, the one on the magic.
  EXPECT_EQ(BSABeginTxn(h), BSA_RC_BAD_HANDLE);
  // Put back, since every later call on this handle would otherwise be refused as well.
  s->magic = CBBSA_MAGIC_LIVE;
}

// A null pointer must be tolerated. The nines differ from each expected value, so a field left
// unwritten fails the test.
TEST(XbsaApiVersion, IsOneZeroOne) {
  BSAQueryApiVersion(nullptr);
  ApiVersion v{9, 9, 9};
  BSAQueryApiVersion(&v);
  EXPECT_EQ(v.issue, 1);
  EXPECT_EQ(v.version, 0);
  EXPECT_EQ(v.level, 1);
}

// The arguments are still checked in calls that do nothing: a null or overlong token, a null
// result pointer and a bad copy type each get their own code, and only acceptable arguments reach
// the "not implemented" answer.
TEST_F(XbsaSession, NotImplementedCalls) {
  trace(1);
  initialised();
  char tok[] = "token";
  std::string longtok(64, 'k');
  ObjectDescriptor d;
  _cbbsa_init_objectdescriptor(&d);
  ObjectName n{};
  CopyId id{};
  int stream = 0;
  EXPECT_EQ(BSAChangeToken(h, tok, tok), BSA_RC_BAD_CALL_SEQUENCE);
  EXPECT_TRUE(has_line("BSAChangeToken is not implemented"));
  EXPECT_EQ(BSAChangeToken(h, tok, longtok.data()), BSA_RC_SECURITYTOKEN_TOO_LONG);
  EXPECT_EQ(BSAChangeToken(h, nullptr, tok), BSA_RC_NULL_SECURITYTOKEN);
  EXPECT_EQ(BSADeleteObject(h, BSACopyType_BACKUP, &n, &id), BSA_RC_BAD_CALL_SEQUENCE);
  EXPECT_TRUE(has_line("BSADeleteObject is not implemented"));
  EXPECT_EQ(BSADeleteObject(h, BSACopyType_BACKUP, &n, nullptr), BSA_RC_ABORT_SYSTEM_ERROR);  // bad parameter
  // The two F calls below need an open transaction to get as far as their argument checks.
  ASSERT_EQ(BSABeginTxn(h), 0);
  EXPECT_EQ(BSADeleteObject(h, static_cast<CopyType>(7), &n, &id), BSA_RC_INVALID_COPYTYPE);
  EXPECT_EQ(BSACreateObjectF(h, &d, &stream), BSA_RC_BAD_CALL_SEQUENCE);
  EXPECT_EQ(BSAGetObjectF(h, &d, &stream), BSA_RC_BAD_CALL_SEQUENCE);
  // The return code alone would not tell this answer from a call out of order, as both are
  // BSA_RC_BAD_CALL_SEQUENCE; the trace line does.
  EXPECT_TRUE(has_line("BSAGetObjectF is not implemented"));
  EXPECT_EQ(BSAGetObjectF(h, &d, nullptr), BSA_RC_ABORT_SYSTEM_ERROR);
  EXPECT_EQ(BSACreateObjectF(h, nullptr, &stream), BSA_RC_NULL_OBJECTDESCRIPTOR);
  // None of them stays on the stack.
  EXPECT_EQ(api_stack(), (std::vector<int32_t>{ID_BSAInit, ID_BSABeginTxn}));
  // Out of order they are refused before their checks.
  ASSERT_EQ(BSAEndTxn(h, BSAVote_COMMIT), 0);
  // Inside the transaction a null descriptor gave BSA_RC_NULL_OBJECTDESCRIPTOR. Now that the
  // transaction has ended, the same null gives the sequence error, which shows that the order is
  // checked first.
  EXPECT_EQ(BSACreateObjectF(h, nullptr, nullptr), BSA_RC_BAD_CALL_SEQUENCE);
}

TEST_F(XbsaSession, GetEnvironmentChecksItsResultPointer) {
  initialised();
  ObjectOwner o{};
  char* have[] = {nullptr};
  char** given = have;
  EXPECT_EQ(BSAGetEnvironment(h, &o, nullptr), BSA_RC_NULL_ENVIRONMENT);
  // The same code answers a null result pointer and one that already holds a vector, even an empty
  // one: the caller must pass in a null vector.
  EXPECT_EQ(BSAGetEnvironment(h, &o, &given), BSA_RC_NULL_ENVIRONMENT);
  // Both arguments are wrong here, and the owner is the one reported, so it is checked before the
  // vector.
  EXPECT_EQ(BSAGetEnvironment(h, nullptr, &given), BSA_RC_NULL_OBJECTOWNER);
}

// The vector pointer is an output: whatever it points to on entry (here
// memory that cannot be read) is refused, never read, at every level.
TEST_F(XbsaSession, GetEnvironmentNeverReadsTheCallersOldVector) {
  const long page = sysconf(_SC_PAGESIZE);
  // A page without any access rights: a single read through the pointer would fault and end the
  // test run.
  void* p = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  char** unreadable = static_cast<char**>(p);
  ObjectOwner o{};
  strcpy(o.appObjectOwner, "app");
  trace(5);
  initialised();
  EXPECT_EQ(BSAGetEnvironment(h, &o, &unreadable), BSA_RC_NULL_ENVIRONMENT);
  // Lowered straight in the record, so that the same call is tried again with less tracing.
  s->options.debug_level = 2;
  EXPECT_EQ(BSAGetEnvironment(h, &o, &unreadable), BSA_RC_NULL_ENVIRONMENT);
  munmap(p, page);
  // The entry trace still shows the owner.
  EXPECT_TRUE(has_line("Parameter: ObjectOwnerPtr"));
  // Only appObjectOwner was filled in and the rest of the owner is zero, so the second name is
  // traced as empty.
  EXPECT_TRUE(has_line("objectOwner.appObjectOwner: app, objectOwner.bsaObjectOwner: "));
  EXPECT_FALSE(has_line("Parameter: environmentPtr"));
  EXPECT_EQ(api_stack(), (std::vector<int32_t>{ID_BSAInit}));
}

TEST(XbsaInit, RefusesBadArgumentsAndLeavesNoSession) {
  ntshim::TempRoot root;
  // Static because the lambda below becomes a plain function pointer and cannot capture. The hook
  // also keeps referring to this string after the test returns.
  static std::string applogs;
  applogs = root.dir() + "/applogs";
  cbbsa_applogs_dir = [] { return applogs.c_str(); };
  ObjectOwner o{};
  strcpy(o.bsaObjectOwner, "DALTRIX");
  EXPECT_EQ(BSAInit(nullptr, nullptr, &o, nullptr), BSA_RC_BAD_HANDLE);
  BSA_Handle h = 1234;
  EXPECT_EQ(BSAInit(&h, nullptr, &o, nullptr), BSA_RC_BAD_HANDLE);
  // A handle that is not 0 on entry is refused and left as it was; it is set to 0 below so that
  // the later cases get past this check.
  EXPECT_EQ(h, 1234);
  h = 0;
  // The token is looked at after identification, which needs the key.
  const std::string key = root.dir() + "/app.key";
  {
    // The temporary stream is closed at the end of this statement, so the key is on disk before
    // the mode is set and BSAInit needs it.
    std::ofstream(key) << std::string(64, 'a') << "\n";
    chmod(key.c_str(), 0600);
  }
  setenv("XBSA_APP_KEYFILE", key.c_str(), 1);
  std::string longtok(64, 'k');
  EXPECT_EQ(BSAInit(&h, longtok.data(), &o, nullptr), BSA_RC_SECURITYTOKEN_TOO_LONG);
  EXPECT_EQ(h, 0);
  // From here on no key is configured. The owner errors below are still reported as such, which
  // shows that the owner is checked before identification.
  unsetenv("XBSA_APP_KEYFILE");
  EXPECT_EQ(BSAInit(&h, nullptr, nullptr, nullptr), BSA_RC_NULL_OBJECTOWNER);
  // Fills the whole array and leaves no terminating zero, so the length check has to stop at the
  // size of the field.
  memset(o.appObjectOwner, 'a', sizeof o.appObjectOwner);
  EXPECT_EQ(BSAInit(&h, nullptr, &o, nullptr), BSA_RC_APP_OBJECTOWNER_TOO_LONG);
  EXPECT_EQ(h, 0);
  // Good arguments but no application key configured: not identified.
  strcpy(o.appObjectOwner, "app");
  char tok[] = "token";
  EXPECT_EQ(BSAInit(&h, tok, &o, nullptr), BSA_RC_AUTHENTICATION_FAILURE);
  EXPECT_EQ(h, 0);
  // The lower-case spelling must get the same answer as the upper-case one.
  strcpy(o.bsaObjectOwner, "daltrix");
  EXPECT_EQ(BSAInit(&h, tok, &o, nullptr), BSA_RC_AUTHENTICATION_FAILURE);
  EXPECT_EQ(h, 0);
}

}  // namespace
}  // namespace cbbsa_test
