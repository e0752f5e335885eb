// A caller of libbackapi as the database's backup tool is one: it loads the
// library by path with dlopen, finds the XBSA calls by name and runs
// table-driven call sequences against them. Usage: xbsa_caller <library>.
// Exit status 0 when every step answered as expected.
#include <dlfcn.h>
#include <stddef.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "backapi/xbsa.h"

namespace {

// main sets this once, before the first lookup; sym reads it, so no FN line may run earlier.
void* lib = nullptr;
// Missing exports, wrong answers and failed conditions all add to this one count. main reads it
// after the lookups, to stop there, and again at the end for the exit status.
int failures = 0;

template <class F>
F* sym(const char* name) {
  void* p = dlsym(lib, name);
  if (!p) {
    fprintf(stderr, "missing export %s\n", name);
    ++failures;
  }
  // A missing export comes back as a null pointer. main returns once all lookups are done and
  // before it calls through any of them.
  return reinterpret_cast<F*>(p);
}

// FN(BSAInit) declares BSAInit_ as a pointer with the type that the header gives BSAInit. decltype
// does not evaluate the name, so the program needs no link against the library.
#define FN(name) auto* name##_ = sym<decltype(name)>(#name)

// The call is stored and not made when the table is built, so steps run in table order and a later
// one sees what an earlier one left in captured variables.
struct Step {
  std::string what;
  std::function<int32_t()> call;
  int32_t expect;
};

// A wrong answer is counted and the sequence goes on, so one run reports each step that differs.
void run(const char* sequence, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    const int32_t got = s.call();
    if (got != s.expect) {
      fprintf(stderr, "%s: %s answered %d, expected %d\n", sequence, s.what.c_str(), got, s.expect);
      ++failures;
    }
  }
}

void expect(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "%s\n", what);
    ++failures;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <libbackapi path>\n", argv[0]);
    // Status 2 means that the tests could not start; status 1 is kept for tests that ran and
    // failed.
    return 2;
  }
  // RTLD_NOW resolves the library's undefined functions here, so an unresolved one fails the load
  // and not some later call. RTLD_LOCAL keeps its symbols out of the global scope; they are
  // reached through dlsym.
  lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  FN(BSABeginTxn); FN(BSAChangeToken); FN(BSACreateObject); FN(BSACreateObjectF); FN(BSADeleteObject);
  FN(BSAEndData); FN(BSAEndTxn); FN(BSAGetData); FN(BSAGetEnvironment); FN(BSAGetNextQueryObject);
  FN(BSAGetObject); FN(BSAGetObjectF); FN(BSAInit); FN(BSAMarkObjectInactive); FN(BSAQueryApiVersion);
  FN(BSAQueryObject); FN(BSASendData); FN(BSASetEnvironment); FN(BSATerminate);
  FN(_cbbsa_init_objectdescriptor); FN(_cbbsa_init_querydescriptor);
  // Tested after the whole list, so that every missing name is printed in one run.
  if (failures) return 1;

  ObjectDescriptor d;
  QueryDescriptor q;
  DataBlock b{};
  ObjectName n{};
  ObjectOwner o{};
  CopyId id{};
  char tok[] = "token";
  char* env[] = {nullptr};
  // d and q hold indeterminate bytes until these two calls fill them; the sequences below pass
  // both to the library.
  _cbbsa_init_objectdescriptor_(&d);
  _cbbsa_init_querydescriptor_(&q);

  // Every call on a given handle.
  auto on = [&](const char* sequence, BSA_Handle h, int32_t want) {
    // The table has the calls that take a handle by value. BSAInit takes a pointer to one and
    // BSAQueryApiVersion takes none, so they are tested separately below.
    run(sequence, {
                      {"BSABeginTxn", [&] { return BSABeginTxn_(h); }, want},
                      {"BSAChangeToken", [&] { return BSAChangeToken_(h, tok, tok); }, want},
                      {"BSACreateObject", [&] { return BSACreateObject_(h, &d, &b); }, want},
                      {"BSACreateObjectF", [&] { return BSACreateObjectF_(h, &d, &b); }, want},
                      {"BSADeleteObject", [&] { return BSADeleteObject_(h, BSACopyType_BACKUP, &n, &id); }, want},
                      {"BSAEndData", [&] { return BSAEndData_(h); }, want},
                      {"BSAEndTxn", [&] { return BSAEndTxn_(h, BSAVote_ABORT); }, want},
                      {"BSAGetData", [&] { return BSAGetData_(h, &b); }, want},
                      {"BSAGetEnvironment", [&] { char** e = nullptr; return BSAGetEnvironment_(h, &o, &e); }, want},
                      {"BSAGetNextQueryObject", [&] { return BSAGetNextQueryObject_(h, &d); }, want},
                      {"BSAGetObject", [&] { return BSAGetObject_(h, &d, &b); }, want},
                      {"BSAGetObjectF", [&] { return BSAGetObjectF_(h, &d, &b); }, want},
                      {"BSAMarkObjectInactive", [&] { return BSAMarkObjectInactive_(h, &n); }, want},
                      {"BSAQueryObject", [&] { return BSAQueryObject_(h, &q, &d); }, want},
                      {"BSASendData", [&] { return BSASendData_(h, &b); }, want},
                      {"BSASetEnvironment", [&] { return BSASetEnvironment_(h, env); }, want},
                      {"BSATerminate", [&] { return BSATerminate_(h); }, want},
                  });
  };
  on("null handle", 0, BSA_RC_BAD_HANDLE);
  // Caller memory that looks like a live session record is still no session.
  std::vector<uint32_t> fake(4096, 0x07271930u);
  // The buffer is 4096 words of 4 bytes, 16384 bytes in all, with the same word throughout. A
  // library that judged a handle by reading the memory behind it would find that word at whichever
  // aligned offset it looked.
  on("foreign handle", reinterpret_cast<BSA_Handle>(fake.data()), BSA_RC_BAD_HANDLE);

  // Session start: argument refusals, then identification: without an
  // application key configured the database tool is not recognised (4),
  // and identification comes before the token is looked at.
  unsetenv("XBSA_APP_KEYFILE");
  // Must start at 0: a handle variable that is already set is refused, as the step with 77 shows.
  BSA_Handle h = 0;
  ObjectOwner owner{};
  strcpy(owner.bsaObjectOwner, "DALTRIX");
  strcpy(owner.appObjectOwner, "vtyvl");
  // Copied after both names are filled in, so each copy breaks one field and the expected code can
  // come from that field alone.
  ObjectOwner long_app = owner, long_bsa = owner;
  // Fills the whole array and leaves no terminating NUL, so the text has no end inside the field.
  memset(long_app.appObjectOwner, 'a', sizeof long_app.appObjectOwner);
  memset(long_bsa.bsaObjectOwner, 'b', sizeof long_bsa.bsaObjectOwner);
  // These lie on the two sides of the token limit of 64. Both get the same answer here, because
  // identification fails first.
  std::string token63(63, 't'), token64(64, 't');
  char env0[] = "TYR_DEBUG_LEVEL=4";
  char* init_env[] = {env0, nullptr};
  BSA_Handle preset = 77;
  // The steps share h, and the last one uses whatever the refused BSAInit calls left in it.
  run("session start",
      {
          {"BSAInit null handle pointer", [&] { return BSAInit_(nullptr, tok, &owner, init_env); }, BSA_RC_BAD_HANDLE},
          {"BSAInit handle already set", [&] { return BSAInit_(&preset, tok, &owner, init_env); }, BSA_RC_BAD_HANDLE},
          {"BSAInit null owner", [&] { return BSAInit_(&h, tok, nullptr, init_env); }, BSA_RC_NULL_OBJECTOWNER},
          {"BSAInit long appObjectOwner", [&] { return BSAInit_(&h, tok, &long_app, init_env); },
           BSA_RC_APP_OBJECTOWNER_TOO_LONG},
          {"BSAInit long bsaObjectOwner", [&] { return BSAInit_(&h, tok, &long_bsa, init_env); },
           BSA_RC_BSA_OBJECTOWNER_TOO_LONG},
          {"BSAInit token of 64", [&] { return BSAInit_(&h, token64.data(), &owner, init_env); },
           BSA_RC_AUTHENTICATION_FAILURE},
          {"BSAInit token of 63", [&] { return BSAInit_(&h, token63.data(), &owner, init_env); },
           BSA_RC_AUTHENTICATION_FAILURE},
          {"BSAInit null token", [&] { return BSAInit_(&h, nullptr, &owner, init_env); }, BSA_RC_AUTHENTICATION_FAILURE},
          {"BeginTxn on the handle left by a failed BSAInit", [&] { return BSABeginTxn_(h); }, BSA_RC_BAD_HANDLE},
      });
  expect(preset == 77, "BSAInit changed a handle it refused");
  expect(h == 0, "a failed BSAInit left a handle");

  ApiVersion v{0, 0, 0};
  // A null argument has no result to compare; the step passes if the call returns.
  BSAQueryApiVersion_(nullptr);
  BSAQueryApiVersion_(&v);
  expect(v.issue == 1 && v.version == 0 && v.level == 1, "BSAQueryApiVersion is not 1.0.1");

  // The initialised descriptors, byte for byte in the interface's layout.
  auto word_at = [](std::vector<unsigned char>& bytes, size_t off, uint32_t w) {
    // Lowest byte first: 1 becomes the bytes 1, 0, 0, 0, as a little-endian machine stores the
    // integer.
    for (int i = 0; i < 4; ++i) bytes[off + i] = static_cast<unsigned char>(w >> (8 * i));
  };
  std::vector<unsigned char> od(3120, 0);
  word_at(od, 0, 1);     // version
  word_at(od, 2216, 1);  // copyType ANY
  word_at(od, 2340, 1);  // objectType ANY
  word_at(od, 2344, 1);  // objectStatus ANY
  // The fill is neither 0 nor 1, so a byte that the initialiser skips, padding included, shows up
  // in the memcmp.
  memset(&d, 0xA5, sizeof d);
  expect(sizeof d == od.size(), "ObjectDescriptor is not 3120 bytes");
  expect(_cbbsa_init_objectdescriptor_(&d) == 0 && memcmp(&d, od.data(), od.size()) == 0,
         "initialised ObjectDescriptor differs from the interface layout");
  // Unlike the object descriptor's image, word 0 stays zero here; three words are set.
  std::vector<unsigned char> qd(2684, 0);
  word_at(qd, 2320, 1);  // copyType
  word_at(qd, 2420, 1);  // objectType
  word_at(qd, 2424, 1);  // objectStatus
  memset(&q, 0x5A, sizeof q);
  expect(sizeof q == qd.size(), "QueryDescriptor is not 2684 bytes");
  expect(_cbbsa_init_querydescriptor_(&q) == 0 && memcmp(&q, qd.data(), qd.size()) == 0,
         "initialised QueryDescriptor differs from the interface layout");
  // 0x432 is 1074, the number of CBBSA_RC_BAD_PARAMETER. The text describes the failure, so it is
  // printed when an initialiser answers anything else.
  expect(_cbbsa_init_objectdescriptor_(nullptr) == 0x432 && _cbbsa_init_querydescriptor_(nullptr) == 0x432,
         "initialisers accept a null descriptor");

  // The library stays loaded, as in the backup tool: the platform library
  // below it runs a thread of its own.
  if (failures) fprintf(stderr, "%d failures\n", failures);
  // Reduced to 1 because an exit status keeps only its low 8 bits: 256 failures returned as they
  // are would read as 0.
  return failures ? 1 : 0;
}
