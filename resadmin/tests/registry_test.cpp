// The type registry and its handlers, attribute information and its text
// form, the start-up check, the writer's unsaved attributes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "qev/qev.h"

namespace {

// Turns a null errinfo, which means success, into 0, so one integer comparison covers both
// outcomes and a missing error shows as a plain mismatch instead of a crash.
int code(const errinfo* e) { return e == nullptr ? 0 : ERR_CODE(e->number); }

// A file database over a fresh directory, for the types of one test.
class Registry : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/qevregXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Tests that never call open leave db_ null. The database is closed before the directory that
    // holds its file is removed.
    if (db_ != nullptr) RESDB_CLOSE(db_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Call this at most once per test, because db_ keeps a single handle for TearDown to close. The
  // descriptor and its type list are released as soon as resdb_file returns, so the database must
  // not depend on them afterwards. The check is EXPECT because the ASSERT macros only work in
  // functions returning void.
  resdb* open(const char* type) {
    auto* d = static_cast<resdb_filedesc*>(calloc(1, sizeof(resdb_filedesc)));
    std::snprintf(d->name, sizeof d->name, "%s/%s.res", dir_.c_str(), type);
    d->types = vallist_build(type, nullptr);
    EXPECT_EQ(resdb_file(d, RESDB_RDWR, 0600, &db_), nullptr);
    vallist_free(d->types);
    free(d);
    return db_;
  }
  std::string dir_;
  resdb* db_ = nullptr;
};

int g_res_calls = 0;
// Counts the calls and passes them on unchanged to hand_res, so the behaviour of the type stays
// that of the stock handler. Tests reset g_res_calls just before the step they measure.
errinfo* counting_res(void* arg, resource* res, int32_t kind, resdb* db) {
  ++g_res_calls;
  return hand_res(arg, res, kind, db);
}

TEST_F(Registry, CreateFillsDefaultsAndChecksValues) {
  resdb* db = open("reg create");
  restype* t = type_init("reg create", 0, "help", db, counting_res, nullptr, nullptr);
  ASSERT_NE(t, nullptr);
  // The null handler passed here does not replace counting_res: the create below still counts two
  // calls.
  EXPECT_EQ(type_init("reg create", 0, nullptr, db, nullptr, nullptr, nullptr), t) << "registered once";
  vallist def = vallist_build("dflt", nullptr);
  ASSERT_NE(attrhand_set(t, "colour", INFO_SINGLE, nullptr, def, hand_string, nullptr, "Main", 3), nullptr);
  // The name differs only in case, so this also shows that attribute names are compared without
  // regard to case. A null return marks the refused registration.
  EXPECT_EQ(attrhand_set(t, "COLOUR", 0, nullptr, nullptr, hand_text, nullptr, nullptr, 0), nullptr)
      << "the first registration stays";
  // The default is freed before the create that needs it, so the registration has to work without
  // the caller's list.
  vallist_free(def);
  resource r{};
  attrlist_add(&r.attrs, "type", "reg create");
  g_res_calls = 0;
  // The caller's own resource is completed: colour was not given, and r.attrs holds it with the
  // default once the call returns.
  ASSERT_EQ(reshand_call("reg create", &r, nullptr, RES_CREATE), nullptr);
  EXPECT_STREQ(attrlist_find(r.attrs, "colour")->values->text, "dflt");
  EXPECT_EQ(g_res_calls, 2) << "check, then create";
  attrlist_free(r.attrs);
  resource two{};
  attrlist_add(&two.attrs, "type", "reg create");
  attrlist_add(&two.attrs, "colour", "red");
  // Adding the same name again appends a second value to colour instead of a second attribute,
  // which is what breaks INFO_SINGLE.
  attrlist_add(&two.attrs, "colour", "blue");
  errinfo* e = reshand_call("reg create", &two, nullptr, RES_CREATE);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(code(e), 24);
  EXPECT_STREQ(e->text, "colour has too many values");
  attrlist_free(two.attrs);
  EXPECT_EQ(code(reshand_call("no such type", &two, nullptr, RES_CREATE)), 11);
  EXPECT_EQ(code(reshand_call("reg create", nullptr, nullptr, RES_CREATE)), 17);
}

// An update must carry the stored sequence number plus one. The steps share one stored resource
// and depend on their order: with n stored, the unchanged update at n + 1 and the refused ones
// leave n in place, which is why n + 2 is still refused and n + 1 is still accepted at the end.
TEST_F(Registry, UpdateRules) {
  resdb* db = open("reg update");
  restype* t = type_init("reg update", 0, nullptr, db, counting_res, nullptr, nullptr);
  attrhand_set(t, "name", 0, nullptr, nullptr, hand_string, nullptr, nullptr, 0);
  attrhand_set(t, "fixed", INFO_RO, nullptr, nullptr, hand_string, nullptr, nullptr, 0);
  defhand_init(db);
  resource r{};
  attrlist_add(&r.attrs, "type", "reg update");
  attrlist_add(&r.attrs, "name", "a");
  attrlist_add(&r.attrs, "fixed", "f");
  ASSERT_EQ(reshand_call("reg update", &r, nullptr, RES_CREATE), nullptr);
  // Nothing changed: success without the resource handler.
  g_res_calls = 0;
  resource same{};
  same.rid = r.rid;
  same.rid.seq = r.rid.seq + 1;
  // A full copy of the stored attributes, including the read-only one, is accepted because no
  // value differs.
  same.attrs = attrlist_dup(r.attrs);
  ASSERT_EQ(reshand_update(&same, nullptr), nullptr);
  EXPECT_EQ(g_res_calls, 0);
  attrlist_free(same.attrs);
  // A read-only attribute is refused.
  resource ro{};
  ro.rid = r.rid;
  ro.rid.seq = r.rid.seq + 1;
  // Only the changed value makes this fail; the same attribute with its stored value passed in the
  // step above.
  attrlist_add(&ro.attrs, "fixed", "other");
  errinfo* e = reshand_update(&ro, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(code(e), 25);
  EXPECT_STREQ(e->text, "fixed is a read-only attribute");
  attrlist_free(ro.attrs);
  // Stored + 2 is refused.
  resource skip{};
  skip.rid = r.rid;
  skip.rid.seq = r.rid.seq + 2;
  // Only name is sent. The retrieval at the end still finds fixed with the value f, so attributes
  // left out of an update keep their stored values.
  attrlist_add(&skip.attrs, "name", "b");
  e = reshand_update(&skip, nullptr);
  EXPECT_EQ(code(e), 18);
  // Stored + 1 changes the resource and the file.
  g_res_calls = 0;
  skip.rid.seq = r.rid.seq + 1;
  ASSERT_EQ(reshand_update(&skip, nullptr), nullptr);
  EXPECT_EQ(g_res_calls, 2) << "check, then update";
  resource got{};
  // The identifier alone is enough for the retrieval, which fills in the attributes and the
  // current sequence number.
  got.rid = r.rid;
  ASSERT_EQ(retrvhand_call(&got, nullptr), nullptr);
  EXPECT_STREQ(attrlist_find(got.attrs, "name")->values->text, "b");
  EXPECT_STREQ(attrlist_find(got.attrs, "fixed")->values->text, "f");
  EXPECT_EQ(got.rid.seq, r.rid.seq + 1);
  attrlist_free(got.attrs);
  attrlist_free(skip.attrs);
  attrlist_free(r.attrs);
}

// One call of a value handler. The argument is what would be given at registration, in holds the
// values before the check and out those left after it. A code of 0 means success, and text is the
// required start of the message, or null when the message is not compared.
struct HandCase {
  const char* what;
  attrhand_fn fn;
  void* arg;
  std::vector<std::string> in;
  std::vector<std::string> out;
  int code;
  const char* text;
};

TEST_F(Registry, ValueHandlers) {
  resdb* db = open("reg hands");
  restype* t = type_init("reg hands", 0, nullptr, db, hand_res, nullptr, nullptr);
  vallist choices = vallist_build("Red", "Green", nullptr);
  vallist range = vallist_build("1", "10", nullptr);
  // A failed check can still change the list: blue is dropped while Green stays, and abcdef is cut
  // to abc although error 17 is returned. 4294967295 is 2^32 - 1, the top of an unsigned 32-bit
  // number; eleven digits give a different message from text that is no number. For
  // hand_limitstring the argument is the limit itself, cast to a pointer, not the address of one.
  const HandCase cases[] = {
      {"choice in another case", hand_choice, choices, {"red"}, {"red"}, 0, nullptr},
      {"not a choice", hand_choice, choices, {"blue", "Green"}, {"Green"}, 22, "'blue' invalid choice for 'v'"},
      {"largest number", hand_number, nullptr, {"4294967295"}, {"4294967295"}, 0, nullptr},
      {"negative number", hand_number, nullptr, {"-1"}, {}, 23, "v is not a positive number"},
      {"letters after digits", hand_number, nullptr, {"12ab"}, {}, 23, "v is not a positive number"},
      {"eleven digits", hand_number, nullptr, {"12345678901"}, {}, 23, "v is too large"},
      {"in range", hand_range, range, {"1", "10"}, {"1", "10"}, 0, nullptr},
      {"below range", hand_range, range, {"0"}, {}, 23, "v out of range (1 to 10)"},
      {"above range", hand_range, range, {"11"}, {}, 23, "v out of range (1 to 10)"},
      {"not a number", hand_range, range, {"x"}, {}, 23, "v is not a number"},
      {"longer than the limit", hand_limitstring, reinterpret_cast<void*>(3), {"abcdef"}, {"abc"}, 17,
       "abcdef is longer than 3 characters"},
      {"boolean", hand_boolean, nullptr, {"yes"}, {}, 22, nullptr},
      {"boolean in case", hand_boolean, nullptr, {"TRUE"}, {"TRUE"}, 0, nullptr},
  };
  for (const HandCase& c : cases) {
    SCOPED_TRACE(c.what);
    resinfo* info = resinfo_new();
    info->name = const_cast<char*>("v");
    attr* fresh = attr_new("v", nullptr);
    // The handler is called for initialisation first and then for the check, with the same info
    // both times, as it would be for a registered attribute.
    c.fn(c.arg, &t->description, fresh, OP_INIT, db, info);
    attrlist list = nullptr;
    // A null value creates the attribute without values, so the loop below decides exactly what
    // the handler sees, in order.
    attr* a = attrlist_add(&list, "v", nullptr);
    for (const std::string& v : c.in) vallist_add(&a->values, v.c_str());
    errinfo* e = c.fn(c.arg, &list, a, OP_CHECK, db, info);
    EXPECT_EQ(code(e), c.code);
    if (c.text != nullptr && e != nullptr) {
      // rfind with position 0 can only match at the start, so this is a prefix test and the
      // message may go on after the expected text.
      EXPECT_EQ(std::string(e->text).rfind(c.text, 0), 0u) << e->text;
    }
    std::vector<std::string> got;
    for (const val* v = a->values; v != nullptr; v = v->next) got.emplace_back(v->text);
    // For a refused boolean the remaining values are left unchecked; the error code alone decides
    // that case.
    if (c.fn != hand_boolean || c.code == 0) {
      EXPECT_EQ(got, c.out);
    }
    attrlist_free(list);
    attrlist_free(fresh);
    resinfo_free(info);
  }
  vallist_free(choices);
  vallist_free(range);
}

// The text form is a value list in fixed order: kind with its arguments, then access flags with
// weight and class, then the help, then the defaults. The attribute name is not part of it and has
// to be passed to resinfo_read separately.
TEST_F(Registry, DescriptionTextReadsBack) {
  resinfo* c = resinfo_new();
  c->name = const_cast<char*>("pick");
  c->kind = const_cast<char*>("choice");
  // These choices hold the two characters that need escaping. Inside the quotes each gets a
  // backslash in front, so it's is written as 'it\'s', and the reader must undo that.
  c->choices = vallist_build("one", "it's", "back\\slash", nullptr);
  c->flags = INFO_FIXED | INFO_HIDDEN;
  c->weight = 5;
  c->class_ = strdup("Protocol");
  c->defaults = vallist_build("one", nullptr);
  vallist d = resinfo_describe(c);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->text, "choice 'one' 'it\\'s' 'back\\\\slash'");
  EXPECT_STREQ(d->next->text, "rw hidden fixed weight=5 class=Protocol");
  EXPECT_STREQ(d->next->next->text, "No help information is available.");
  EXPECT_STREQ(d->next->next->next->text, "one");
  resinfo* back = resinfo_read("pick", d);
  EXPECT_STREQ(back->kind, "choice");
  ASSERT_NE(back->choices, nullptr);
  EXPECT_STREQ(back->choices->text, "one");
  EXPECT_STREQ(back->choices->next->text, "it's");
  EXPECT_STREQ(back->choices->next->next->text, "back\\slash");
  // The reader adds INFO_OWNNAMES, which the source structure lacks: there name and kind point at
  // literals.
  EXPECT_EQ(back->flags, static_cast<uint32_t>(INFO_FIXED | INFO_HIDDEN | INFO_OWNNAMES));
  EXPECT_EQ(back->weight, 5);
  EXPECT_STREQ(back->class_, "Protocol");
  vallist_free(d);
  resinfo_free(back);
  resinfo_free(c);

  // Bounds follow the kind as plain numbers, so low 1 and high 10 are written as "number 1 10".
  resinfo* n = resinfo_new();
  n->kind = const_cast<char*>("number");
  n->low = 1;
  n->high = 10;
  d = resinfo_describe(n);
  EXPECT_STREQ(d->text, "number 1 10");
  back = resinfo_read("n", d);
  EXPECT_STREQ(back->kind, "number");
  EXPECT_EQ(back->low, 1);
  EXPECT_EQ(back->high, 10);
  vallist_free(d);
  resinfo_free(back);
  resinfo_free(n);
  // Without bounds the reader leaves low equal to high, which is how a number with no range looks.
  // The class takes the rest of the line, blanks included, so it has to be the last item there.
  vallist plain = vallist_build("number", "rw class=Two words", nullptr);
  back = resinfo_read("n", plain);
  EXPECT_EQ(back->low, back->high);
  EXPECT_STREQ(back->class_, "Two words");
  resinfo_free(back);
  vallist_free(plain);
  // An attribute described without values reads as a plain string.
  back = resinfo_read("bare", nullptr);
  EXPECT_STREQ(back->kind, "string");
  resinfo_free(back);
}

TEST_F(Registry, ChoiceListIsCutAt1024Bytes) {
  resinfo* c = resinfo_new();
  c->kind = const_cast<char*>("choice");
  // The 200 names come to 1690 characters before quotes and blanks, well past the limit. The cut
  // is not silent: the flags line carries a truncation mark.
  for (int i = 0; i < 200; ++i) vallist_add(&c->choices, ("choice" + std::to_string(i)).c_str());
  vallist d = resinfo_describe(c);
  EXPECT_LT(std::strlen(d->text), 1024u);
  EXPECT_NE(std::strstr(d->next->text, "trunc"), nullptr);
  vallist_free(d);
  resinfo_free(c);
}

// Follows a description all the way round: registered, published as a resource, copied into a
// second database, read back by info_get, then used to print one resource and to list defaults.
TEST_F(Registry, PublishedDescriptionAndInfoGet) {
  resdb* db = open("reg desc");
  restype* t = type_init("reg desc", 0, "A type for tests.", db, hand_res, nullptr, nullptr);
  attrhand_set(t, "name", INFO_KEY, "the name", nullptr, hand_name, nullptr, nullptr, 0);
  vallist ch = vallist_build("a", "b", nullptr);
  attrhand_set(t, "mode", 0, nullptr, nullptr, hand_choice, ch, nullptr, 0);
  vallist_free(ch);
  rpcsvc_attrs(t, 390101, 3, 1);
  // The description is published as a resource of type "type".
  attrlist q = attrlist_build("type", "type", nullptr, "type name", "reg desc", nullptr, nullptr);
  residlist* ids = nullptr;
  ASSERT_EQ(queryhand_types(nullptr, q, &ids, nullptr, 10, nullptr), nullptr);
  ASSERT_NE(ids, nullptr);
  resource d{};
  d.rid = ids->rid;
  ASSERT_EQ(retrvhand_types(nullptr, &d, nullptr), nullptr);
  const attr* order = attrlist_find(d.attrs, "type attributes");
  ASSERT_NE(order, nullptr);
  std::string names;
  for (const val* v = order->values; v != nullptr; v = v->next) names += std::string(v->text) + ",";
  // The attributes appear in the order they were registered, with those from rpcsvc_attrs after
  // name and mode. The reader relies on this list to know which attributes to look up.
  EXPECT_EQ(names,
            "type,type,name,mode,hostname,administrator,ONC program number,ONC version number,ONC transport,");
  EXPECT_STREQ(attrlist_find(d.attrs, "mode")->values->text, "choice 'a' 'b'");
  EXPECT_STREQ(attrlist_find(d.attrs, "ONC transport")->values->next->text,
               "ro hidden nocreate fixed weight=1 class=Protocol");
  // Read back through a database that holds the description.
  resdb_filedesc* fd = static_cast<resdb_filedesc*>(calloc(1, sizeof(resdb_filedesc)));
  std::snprintf(fd->name, sizeof fd->name, "%s/types.res", dir_.c_str());
  fd->types = vallist_build("type", nullptr);
  // The fixture closes only db_, so this second database is closed by the test itself, while its
  // directory still exists.
  resdb* tdb = nullptr;
  ASSERT_EQ(resdb_file(fd, RESDB_RDWR, 0600, &tdb), nullptr);
  vallist_free(fd->types);
  free(fd);
  resource copy{};
  copy.attrs = attrlist_dup(d.attrs);
  // A described attribute without values must not break the reader.
  attrlist_set(&copy.attrs, "mode", nullptr);
  ASSERT_EQ(RESDB_CREATE(tdb, &copy), nullptr);
  attrlist res = attrlist_build("type", "reg desc", nullptr, "name", "x", nullptr, "hostname", "h", nullptr, nullptr);
  // The type attribute of res selects the description. The first entry returned stands for the
  // type as a whole, so its help is the help text given to type_init.
  resinfo* info = info_get(tdb, res);
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->name, "type");
  EXPECT_STREQ(info->help, "A type for tests.");
  // Comparing with the mask itself requires all of its bits to be set, not just one of them.
  EXPECT_EQ(info->flags & 0x29, 0x29u);
  resinfo* name = resinfo_find(info, "NAME");
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name->help, "the name");
  EXPECT_NE(name->flags & INFO_KEY, 0u);
  resinfo* mode = resinfo_find(info, "mode");
  ASSERT_NE(mode, nullptr);
  // The values of mode were removed above, so its choice kind is lost and it falls back to a plain
  // string.
  EXPECT_STREQ(mode->kind, "string");
  // Information for one resource, printed.
  resinfo* mine = resinfo_get(info, res);
  // The resource borrows the list in res, which is freed once, through res.
  resource r{res, {}};
  char* out = nullptr;
  size_t len = 0;
  // The stream sets out and len only when it is flushed or closed, so the text is read after
  // fclose. The buffer then belongs to the test.
  FILE* fp = open_memstream(&out, &len);
  resinfo_print(fp, &r, mine, 0);
  std::fclose(fp);
  std::string printed(out, len);
  free(out);
  // The resource does have a hostname, with the value h, so its absence shows that printing left
  // it out.
  EXPECT_EQ(printed.find("hostname"), std::string::npos) << printed;
  EXPECT_NE(printed.find("name: x;"), std::string::npos) << printed;
  attrlist defs = info_default(info);
  ASSERT_NE(attrlist_find(defs, "administrator"), nullptr);
  // An attribute with no default is still listed, just without values, so a caller must check
  // values before reading the text.
  EXPECT_EQ(attrlist_find(defs, "administrator")->values, nullptr);
  attrlist_free(defs);
  resinfo_free(mine);
  resinfo_free(info);
  attrlist_free(res);
  attrlist_free(copy.attrs);
  attrlist_free(d.attrs);
  residlist_free(ids);
  attrlist_free(q);
  RESDB_CLOSE(tdb);
}

// With no type information at all, entries are made up from the resource's own attributes. The
// type goes to the front even though it was built second, and name comes out as a key that can be
// neither changed nor set at creation.
TEST_F(Registry, UndescribedAttributesOfOneResource) {
  attrlist res = attrlist_build("name", "x", nullptr, "type", "t", nullptr, nullptr);
  resinfo* mine = resinfo_get(nullptr, res);
  ASSERT_NE(mine, nullptr);
  EXPECT_STREQ(mine->name, "type") << "type first";
  resinfo* name = resinfo_find(mine, "name");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->flags & (INFO_KEY | INFO_RO | INFO_NOCREATE), static_cast<uint32_t>(INFO_KEY | INFO_RO | INFO_NOCREATE));
  resinfo_free(mine);
  attrlist_free(res);
}

// The writer gets no database or type argument. An attribute is left out only when its
// registration says INFO_UNSAVED; one that was never registered, like undescribed here, is still
// written, so unknown data is not lost.
TEST_F(Registry, WriterLeavesOutUnsavedAttributes) {
  resdb* db = open("reg print");
  restype* t = type_init("reg print", 0, nullptr, db, hand_res, nullptr, nullptr);
  attrhand_set(t, "kept", 0, nullptr, nullptr, hand_string, nullptr, nullptr, 0);
  attrhand_set(t, "transient", INFO_UNSAVED, nullptr, nullptr, hand_string, nullptr, nullptr, 0);
  resource r{};
  attrlist_add(&r.attrs, "type", "reg print");
  attrlist_add(&r.attrs, "kept", "1");
  attrlist_add(&r.attrs, "transient", "2");
  attrlist_add(&r.attrs, "undescribed", "3");
  char* out = nullptr;
  size_t len = 0;
  FILE* fp = open_memstream(&out, &len);
  ASSERT_EQ(res_fprint(fp, &r), 0);
  std::fclose(fp);
  std::string s(out, len);
  free(out);
  EXPECT_EQ(s.find("transient"), std::string::npos);
  EXPECT_NE(s.find("kept: 1;"), std::string::npos);
  EXPECT_NE(s.find("undescribed: 3;"), std::string::npos);
  attrlist_free(r.attrs);
}

TEST_F(Registry, StartupCheckCreatesTheRequiredResource) {
  resdb* db = open("reg single");
  restype* t = type_init("reg single", TYPE_SINGLE | TYPE_REQUIRED, nullptr, db, hand_res, nullptr, nullptr);
  vallist def = vallist_build("on", nullptr);
  attrhand_set(t, "state", 0, nullptr, def, hand_string, nullptr, nullptr, 0);
  vallist_free(def);
  // The database is empty at this point, so the check has to create the resource that
  // TYPE_REQUIRED demands, and fill in its default.
  ASSERT_EQ(resdb_typecheck(db), nullptr);
  reslist* all = nullptr;
  // The limit of 10 leaves room for a second resource to show up, so the null next pointer really
  // proves there is one.
  ASSERT_EQ(resdb_query(db, nullptr, nullptr, 10, &all), nullptr);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->next, nullptr);
  EXPECT_STREQ(attrlist_type(all->attrs), "reg single");
  EXPECT_STREQ(attrlist_find(all->attrs, "state")->values->text, "on") << "completed by the check";
  reslist_free(all);
}

TEST(MessageRing, KeepsTheLast32) {
  qev_msgring ring{};
  // Message i lands in slot i % 32, counting from 0. The 33rd, m32, therefore replaces m0 in slot
  // 0, while slot 1 keeps m1. The sequence number keeps counting and does not wrap with the slots.
  for (int i = 0; i < 33; ++i) qev_add_message(&ring, ("m" + std::to_string(i)).c_str());
  EXPECT_STREQ(ring.slot[0].text, "m32");
  EXPECT_EQ(ring.slot[0].seq, 32u);
  EXPECT_STREQ(ring.slot[1].text, "m1");
  // The ring's texts are heap copies that outlive the temporary strings above, and the test
  // releases them.
  for (auto& s : ring.slot) free(s.text);
}

TEST(Stats, LinesForNamedCounters) {
  const char* names[] = {"calls", "", "errors"};
  int32_t counts[] = {4, 9, 1};
  // The elapsed time comes first, then one line per counter. The counter with the empty name is
  // skipped along with its 9, and index 2 is still reported although the count argument is 2.
  vallist v = svc_stats(names, counts, 2, 60);
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v->text, "elapsed = 60");
  ASSERT_NE(v->next, nullptr);
  EXPECT_STREQ(v->next->text, "calls = 4");
  ASSERT_NE(v->next->next, nullptr);
  EXPECT_STREQ(v->next->next->text, "errors = 1");
  EXPECT_EQ(v->next->next->next, nullptr);
  vallist_free(v);
  EXPECT_STREQ(direction_string(2), "from master");
  EXPECT_STREQ(direction_string(9), "unknown");
}

TEST(AttrBool, Defaults) {
  attr* f = attr_new("x", "No");
  attr* t = attr_new("x", "anything");
  // The default is used only when there is no attribute, and is returned as it is, 7 and not 1.
  // The next two calls pass the opposite default to show that a present value wins: No in any such
  // case is 0, other text is 1.
  EXPECT_EQ(attr_to_bool(nullptr, 7), 7);
  EXPECT_EQ(attr_to_bool(f, 1), 0);
  EXPECT_EQ(attr_to_bool(t, 0), 1);
  attrlist_free(f);
  attrlist_free(t);
}

// List entries have the form user@domain, where the part before the @ may also name a group the
// caller belongs to.
TEST(Access, DecisionsOnParameters) {
  vrdnauth_parms p{};
  p.machname = const_cast<char*>("somehost.example");
  p.user = const_cast<char*>("alice");
  char g0[] = "Admins";
  char* groups[] = {g0};
  p.groups = groups;
  p.groups_len = 1;
  vallist star = vallist_build("*@*", nullptr);
  vallist group = vallist_build("admins@*", nullptr);
  vallist other = vallist_build("bob@*", nullptr);
  EXPECT_EQ(qev_vrdn_access(&p, star, "administrator"), nullptr);
  EXPECT_EQ(qev_vrdn_access(&p, group, "administrator"), nullptr) << "group names match in any case";
  errinfo* e = qev_vrdn_access(&p, other, "administrator");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(code(e), 13);
  EXPECT_STREQ(e->text, "user alice on machine somehost.example is not on administrator list");
  // The same list refused this user for administrator just above, so the access name passed last
  // changes the outcome.
  EXPECT_EQ(qev_vrdn_access(&p, other, "QEV read access"), nullptr) << "reading is open";
  // Without a machine name the request fails even for read access and the list that admits
  // everyone, so this test comes before both.
  p.machname = nullptr;
  e = qev_vrdn_access(&p, star, "QEV read access");
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->text, "unknown machine access");
  // A missing domain is matched by the wildcard but not by a named domain, and names are compared
  // without regard to case.
  EXPECT_TRUE(domain_ok(nullptr, "*"));
  EXPECT_TRUE(domain_ok("CORP", "corp"));
  EXPECT_FALSE(domain_ok(nullptr, "corp"));
  vallist_free(star);
  vallist_free(group);
  vallist_free(other);
}

}  // namespace
