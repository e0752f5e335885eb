// Descriptor copies against the interface's byte layout, the matching rules
// of comparisons, the names built from descriptors and the database hooks.
#include <array>

#include "fixture.h"

namespace {

using cbbsa_test::XbsaSession;

// The interface's layout of ObjectDescriptor: offset and size of each field.
struct Field {
  // Offsets and sizes are in bytes. Only rows marked text drive the letter fill in
  // full_descriptor(); the numeric rows record the layout, and their values are written there by
  // hand.
  size_t offset, size;
  bool text;
};
// The gaps between rows matter too. createTime takes 2180 to 2215 and restoreOrder 2228 to 2235,
// while 2298 and 2339 start short paddings, as lGName, copyGpName and resourceType are 31 bytes
// long. The last row ends at 2608 + 512 = 3120, the size of the whole descriptor.
constexpr Field kDescriptor[] = {
    {0, 4, false},       // version
    {4, 64, true},       // bsaObjectOwner
    {68, 64, true},      // appObjectOwner
    {132, 1024, true},   // objectSpaceName
    {1156, 1024, true},  // pathName
    {2216, 4, false},    // copyType
    {2220, 8, false},    // copyId
    {2236, 31, true},    // lGName
    {2267, 31, true},    // copyGpName
    {2300, 8, false},    // objectSize
    {2308, 31, true},    // resourceType
    {2340, 4, false},    // objectType
    {2344, 4, false},    // objectStatus
    {2352, 256, true},   // description
    {2608, 512, true},   // objectInfo
};

// Writes in the machine's own byte order, since the bytes are later copied straight over a struct.
// The offset must leave room for four bytes.
void put32(std::array<uint8_t, 3120>& b, size_t off, uint32_t v) { memcpy(&b[off], &v, 4); }

// Hand-built bytes of a full descriptor: every text field filled to its
// last character, numbers chosen per field.
std::array<uint8_t, 3120> full_descriptor() {
  // Starting from zeros supplies the terminators of the text fields and the padding, which the
  // byte comparisons cover as well.
  std::array<uint8_t, 3120> b{};
  char c = 'a';
  for (const Field& f : kDescriptor) {
    if (f.text) {
      // A new letter per field makes a copy into the wrong field visible: bsaObjectOwner is all
      // 'a', appObjectOwner all 'b', pathName all 'd'. Filling size - 1 bytes keeps the final
      // zero.
      memset(&b[f.offset], c++, f.size - 1);
    }
  }
  put32(b, 0, 1);
  // createTime 2001-02-03 04:05:06, not daylight saving
  const int32_t tm[9] = {6, 5, 4, 3, 1, 101, 6, 33, 0};  // normalised: Saturday, day 33
  memcpy(&b[2180], tm, 36);
  put32(b, 2216, 3);                               // BACKUP
  put32(b, 2220, 7), put32(b, 2224, 9);            // copyId 7.9
  put32(b, 2228, 11), put32(b, 2232, 12);          // restoreOrder: not copied
  put32(b, 2300, 0), put32(b, 2304, 4096);         // objectSize
  put32(b, 2340, 2), put32(b, 2344, 2);            // FILE, ACTIVE
  put32(b, 2348, 0x55555555);                      // reserved: not copied
  return b;
}

class Records : public XbsaSession {};

TEST_F(Records, DescriptorCopyByteForByte) {
  auto src_bytes = full_descriptor();
  ObjectDescriptor src;
  static_assert(sizeof src == 3120);
  memcpy(&src, src_bytes.data(), sizeof src);
  ObjectDescriptor dst;
  // The filler is not zero, so a byte the copy leaves unwritten, padding included, shows up in the
  // memcmp.
  memset(&dst, 0xEE, sizeof dst);
  ASSERT_EQ(_cbbsa_copy_objectdescriptor(h, &dst, &src), 0);
  auto expected = src_bytes;
  // restoreOrder and the reserved word are set in the source but must arrive as zero, which tells
  // clearing them apart from copying them.
  put32(expected, 2228, 0), put32(expected, 2232, 0), put32(expected, 2348, 0);
  EXPECT_EQ(memcmp(&dst, expected.data(), sizeof dst), 0);
  EXPECT_EQ(strlen(dst.objectName.pathName), 1023u);
}

TEST_F(Records, QueryFromObjectByteForByte) {
  auto src_bytes = full_descriptor();
  ObjectDescriptor d;
  memcpy(&d, src_bytes.data(), sizeof d);
  QueryDescriptor q;
  memset(&q, 0xEE, sizeof q);
  ASSERT_EQ(_cbbsa_set_querydescriptor(h, &q, &d), 0);
  // The expected query is put together from slices of the source. Everything without a slice must
  // be zero, such as the three other times at 2212 to 2319 and the paddings. The last slice ends
  // at 2428 + 256 = 2684.
  std::array<uint8_t, 2684> e{};
  memcpy(&e[0], &src_bytes[4], 128);       // owner
  memcpy(&e[128], &src_bytes[132], 2048);  // name
  memcpy(&e[2176], &src_bytes[2180], 36);  // createTimeLB; the other times zero
  memcpy(&e[2320], &src_bytes[2216], 4);   // copyType
  memcpy(&e[2324], &src_bytes[2236], 31);  // lGName
  memcpy(&e[2355], &src_bytes[2267], 31);  // copyGpName
  memcpy(&e[2386], &src_bytes[2308], 31);  // resourceType
  memcpy(&e[2420], &src_bytes[2340], 8);   // objectType, objectStatus
  memcpy(&e[2428], &src_bytes[2352], 256); // description
  EXPECT_EQ(memcmp(&q, e.data(), sizeof q), 0);
  QueryDescriptor copy;
  memset(&copy, 0xEE, sizeof copy);
  ASSERT_EQ(_cbbsa_copy_querydescriptor(h, &copy, &q), 0);
  // Comparing with the hand-built bytes rather than with q checks the copy independently of the
  // function that filled q.
  EXPECT_EQ(memcmp(&copy, e.data(), sizeof copy), 0);
}

TEST_F(Records, NullDestinationsAndInitialisers) {
  ObjectOwner o{};
  EXPECT_EQ(_cbbsa_copy_objectowner(h, nullptr, &o), BSA_RC_NULL_OBJECTOWNER);
  ObjectName n{};
  EXPECT_EQ(_cbbsa_copy_objectname(h, nullptr, &n), BSA_RC_NULL_OBJECTNAME);
  CopyType t = BSACopyType_ANY;
  EXPECT_EQ(_cbbsa_copy_copytype(h, nullptr, &t), CBBSA_RC_BAD_PARAMETER);
  EXPECT_EQ(_cbbsa_init_objectdescriptor(nullptr), CBBSA_RC_BAD_PARAMETER);
  BSA_Tm zero{}, out;
  // Nonzero filler proves that the zero time is really written to out and was not there already.
  memset(&out, 1, sizeof out);
  EXPECT_EQ(_cbbsa_copy_struct_tm(h, &out, &zero), 0);  // all-zero: accepted
  EXPECT_TRUE(cbbsa_tm_is_zero(&out));
}

TEST_F(Records, FreshReferenceMatchesEveryObject) {
  auto bytes = full_descriptor();
  ObjectDescriptor obj, ref;
  memcpy(&obj, bytes.data(), sizeof obj);
  _cbbsa_init_objectdescriptor(&ref);
  // 13 is the result for a match and 17 for none. The second argument is the object, the third the
  // reference, and a reference fresh from the initialiser restricts nothing.
  EXPECT_EQ(_cbbsa_compare_objectdescriptor(h, &obj, &ref), 13);
  EXPECT_EQ(_cbbsa_compare_objectdescriptor(h, &obj, &obj), 13);
}

TEST_F(Records, FieldComparisons) {
  auto bytes = full_descriptor();
  ObjectDescriptor obj;
  memcpy(&obj, bytes.data(), sizeof obj);
  struct Case {
    const char* what;
    void (*change)(ObjectDescriptor&);
    int32_t rc;
  } cases[] = {
      {"copy id 7.0", [](ObjectDescriptor& r) { r.copyId = {7, 0}; }, 17},
      {"copy id 7.9", [](ObjectDescriptor& r) { r.copyId = {7, 9}; }, 13},
      {"owner in other case",
       [](ObjectDescriptor& r) {
         strcpy(r.objectOwner.appObjectOwner, std::string(63, 'B').c_str());
       },
       17},
      {"owner equal", [](ObjectDescriptor& r) { strcpy(r.objectOwner.appObjectOwner, std::string(63, 'b').c_str()); },
       13},
      {"type FILE", [](ObjectDescriptor& r) { r.objectType = BSAObjectType_FILE; }, 13},
      {"type DIRECTORY", [](ObjectDescriptor& r) { r.objectType = BSAObjectType_DIRECTORY; }, 17},
      {"size 0.4096", [](ObjectDescriptor& r) { r.objectSize = {0, 4096}; }, 13},
      {"size 0.1", [](ObjectDescriptor& r) { r.objectSize = {0, 1}; }, 17},
      {"create time equal", [](ObjectDescriptor& r) { r.createTime = {6, 5, 4, 3, 1, 101, 0, 0, 0}; }, 13},
      {"create time later", [](ObjectDescriptor& r) { r.createTime = {7, 5, 4, 3, 1, 101, 0, 0, 0}; }, 17},
      {"description", [](ObjectDescriptor& r) { strcpy(r.description, "other"); }, 17},
  };
  // A reference is initialised anew for each case and then changed in one field, so the result
  // hangs on that field alone. The equal create time leaves weekday and day of year at 0 and still
  // matches, so those two do not count.
  for (const Case& c : cases) {
    ObjectDescriptor ref;
    _cbbsa_init_objectdescriptor(&ref);
    c.change(ref);
    EXPECT_EQ(_cbbsa_compare_objectdescriptor(h, &obj, &ref), c.rc) << c.what;
  }
  // An object without a time never matches a given time.
  ObjectDescriptor none = obj, ref;
  none.createTime = {};
  _cbbsa_init_objectdescriptor(&ref);
  ref.createTime = obj.createTime;
  EXPECT_EQ(_cbbsa_compare_objectdescriptor(h, &none, &ref), 17);
}

TEST_F(Records, NoMatchLineNamesPredicateReferenceAndValue) {
  trace(3);
  CopyType v = BSACopyType_ARCHIVE, r = BSACopyType_BACKUP;
  // The message calls the third argument, r, the predicate value and the second, v, the reference
  // value.
  EXPECT_EQ(_cbbsa_compare_copytype(h, &v, &r), 17);
  _cbbsa_flush_message_list(h, &s->message_list);
  EXPECT_TRUE(mentions("The CopyType predicate value of BSACopyType_BACKUP does not match the reference value of "
                       "BSACopyType_ARCHIVE"));
}

TEST_F(Records, FileAndSaveSetNames) {
  ObjectName n{};
  strcpy(n.pathName, "ab");
  char* name = nullptr;
  ASSERT_EQ(_cbbsa_create_filename(h, &name, &n), 0);
  // The separator stays even when the object space name is empty.
  EXPECT_STREQ(name, ":ab");
  EXPECT_EQ(_cbbsa_create_filename(h, &name, &n), CBBSA_RC_BAD_PARAMETER);  // out pointer not empty
  free(name);
  // The pointer must be null again before the next call, because a name already held there is
  // refused rather than replaced.
  name = nullptr;
  ObjectName empty{};
  EXPECT_EQ(_cbbsa_create_filename(h, &name, &empty), BSA_RC_NULL_OBJECTNAME);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(_cbbsa_create_filename(h, nullptr, &n), CBBSA_RC_BAD_PARAMETER);
  ObjectDescriptor d;
  _cbbsa_init_objectdescriptor(&d);
  strcpy(d.objectOwner.bsaObjectOwner, "DALTRIX");
  strcpy(d.objectName.objectSpaceName, "/db");
  // name is still null here, as the failed calls above left it untouched. The save set name joins
  // bsaObjectOwner and the object space name with a colon; the path takes no part.
  ASSERT_EQ(_cbbsa_create_saveset_name(h, &name, &d), 0);
  EXPECT_STREQ(name, "DALTRIX:/db");
  free(name);
}

class DatabaseHooks : public XbsaSession {
 protected:
  // The base set-up must run first, since s is used right after it. The owner goes into both the
  // session, which decides whether the hooks apply, and the descriptor they are given.
  void SetUp() override {
    XbsaSession::SetUp();
    strcpy(s->object_owner.bsaObjectOwner, "DALTRIX");
    _cbbsa_init_objectdescriptor(&d);
    strcpy(d.objectOwner.bsaObjectOwner, "DALTRIX");
  }
  int32_t level_of(const char* path, const char* type = "") {
    strcpy(d.objectName.pathName, path);
    strcpy(d.resourceType, type);
    // -2 is none of the expected levels, so a call that returns 0 without setting a level is
    // noticed.
    s->options.backup_level = -2;
    EXPECT_EQ(_cbbsa_daltrix_backup_level(h, &s->options, &d), 0) << path;
    return s->options.backup_level;
  }
  ObjectDescriptor d;
};

// The level comes from the last part of the path: "/db/2" gives 2. An unusable part such as 5 or
// x, an empty path, or resource type "L" gives 0 instead of an error.
TEST_F(DatabaseHooks, BackupLevelFromThePath) {
  EXPECT_EQ(_cbbsa_is_daltrix_session(h), 1);
  EXPECT_EQ(level_of("/db/0"), 0);
  EXPECT_EQ(level_of("/db/2"), 2);
  EXPECT_EQ(level_of("/db/5"), 0);
  EXPECT_EQ(level_of("/db/x"), 0);
  EXPECT_EQ(level_of("/db/1", "L"), 0);
  EXPECT_EQ(level_of(""), 0);
  // A level given as an option stands.
  _cbbsa_set_environ(h, &s->options.environment, "TYR_BACKUP_LEVEL", "full");
  s->options.backup_level = 0;
  // This path alone would give level 2, so the 0 checked below shows that the option wins.
  strcpy(d.objectName.pathName, "/db/2");
  EXPECT_EQ(_cbbsa_daltrix_backup_level(h, &s->options, &d), 0);
  EXPECT_EQ(s->options.backup_level, 0);
  // The owner comparison is case-sensitive: the session still belongs to DALTRIX, yet the
  // lower-case descriptor owner is refused.
  strcpy(d.objectOwner.bsaObjectOwner, "daltrix");
  EXPECT_EQ(_cbbsa_daltrix_backup_level(h, &s->options, &d), CBBSA_RC_BAD_PARAMETER);
}

TEST_F(DatabaseHooks, OwnerAliasesMatchOnlyInDatabaseSessions) {
  ObjectOwner v{}, r{};
  strcpy(v.appObjectOwner, "daltrix");
  strcpy(r.appObjectOwner, "root");
  // The two application owners differ as text and match only as aliases. The same pair fails at
  // the end of the test, once the session owner is another.
  EXPECT_EQ(_cbbsa_compare_objectowner(h, &v, &r), 13);
  strcpy(r.appObjectOwner, "someone");
  EXPECT_EQ(_cbbsa_compare_objectowner(h, &v, &r), 17);
  strcpy(r.appObjectOwner, "root");
  strcpy(s->object_owner.bsaObjectOwner, "other");
  EXPECT_EQ(_cbbsa_is_daltrix_session(h), 0);
  EXPECT_EQ(_cbbsa_compare_objectowner(h, &v, &r), 17);
}

TEST_F(DatabaseHooks, PoolsAndServerEntry) {
  attrlist_set(&s->options.volume_pools, "TYR_LOG_VOLUME_POOL", "logs");
  attr* a = nullptr;
  strcpy(d.resourceType, "L");
  ASSERT_EQ(_cbbsa_daltrix_volume_pool(h, &a, s->options.volume_pools, &d), 0);
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->values->text, "logs");
  // The case of the resource type counts: "l" does not select the log pool. A missing pool is no
  // error; the call returns 0 and resets a, which still held the log pool, to null.
  strcpy(d.resourceType, "l");
  ASSERT_EQ(_cbbsa_daltrix_volume_pool(h, &a, s->options.volume_pools, &d), 0);
  EXPECT_EQ(a, nullptr);  // no data pool
  s->options.server = strdup("srv");
  char** v = nullptr;
  ASSERT_EQ(_cbbsa_daltrix_get_environ(h, &v), 0);
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v[0], "SM_ID=srv");
  _cbbsa_delete_char_vector(v);
}

}  // namespace
