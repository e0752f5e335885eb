/*
 * Checks typed properties, the host that keeps them by id, and the section reader that supplies
 * script text. A table gives the host its known properties, unset and at rank 1000; ReadScriptText
 * then walks one section, matches keys without regard to case and sets values at rank 2, while
 * unmatched keys go to an extra set if there is one. A lower rank wins, so a default set later
 * gives way to a script or user value. The table must be built before reading, since known keys
 * are looked up in what it built.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "profile.h"
#include "properties.h"
#include "testapp.h"

using namespace dbsetup;
using namespace dbsetup::test;

namespace {

// Key texts of a small table: 1 text (no-empty-override), 2 integer,
// 3 boolean (no-empty-override), 4 text, 5 integer, 6 list, 7 has no text.
std::string Keys(int id) {
  switch (id) {
    case 1: return "ServerName";
    case 2: return "ServerNumber";
    case 3: return "AutoStart";
    case 4: return "Comment";
    case 5: return "Count";
    case 6: return "Names";
    case 8: return "";
    default: return "";
  }
}

// Columns are type, id, flags and default. The default holds a pointer for text and lists but a
// number for integers and booleans, hence the casts. Nine rows give six properties: id 7 has no
// key text, type 9 is skipped, and the all-zero row adds none.
const PropertyDef kTable[] = {
    {0, 1, CsfwProperty::NoEmptyOverride, reinterpret_cast<intptr_t>("")},
    {1, 2, CsfwProperty::NoEmptyOverride, 0},
    {2, 3, CsfwProperty::NoEmptyOverride, 7},
    {0, 4, 0, reinterpret_cast<intptr_t>("")},
    {1, 5, 0, 9},
    {3, 6, 0, reinterpret_cast<intptr_t>("x y")},
    {0, 7, 0, reinterpret_cast<intptr_t>("")},
    {9, 5, 0, 0},  // unknown type: skipped
    {0, 0, 0, 0},
};

// Each test gets its own host, built afresh in SetUp. Read passes the section name in lower case,
// so scripts may write the heading in either case.
struct Props : ::testing::Test {
  CsfwPropertyHost host{Keys};
  void SetUp() override { host.BuildFromTable(kTable); }
  int Read(std::string_view script) { return host.ReadScriptText(script, "server instance"); }
};

}  // namespace

TEST_F(Props, TableBuildsUnsetPropertiesWithRank1000) {
  EXPECT_EQ(host.Known()->Count(), 6u);
  EXPECT_EQ(host.GetProperty(7), nullptr);  // no key text: no property
  for (int id = 1; id <= 6; ++id) {
    CsfwProperty* p = host.GetProperty(id);
    ASSERT_NE(p, nullptr) << id;
    EXPECT_TRUE(p->IsNull()) << id;
    EXPECT_EQ(p->GetSource(), 1000) << id;
    EXPECT_EQ(p->RefCount(), 1) << id;
  }
  EXPECT_EQ(host.GetProperty(3)->AsInt(), 1);  // any nonzero default is 1
  EXPECT_EQ(host.GetProperty(3)->GetFlags(), 0x101u);
  EXPECT_EQ(host.GetString(5), "");            // unset integer: empty text
  EXPECT_EQ(host.GetInt(5), 9);
  // A list's integer value is its number of elements; the default "x y" splits into two.
  EXPECT_EQ(host.GetInt(6), 2);
  EXPECT_EQ(host.GetString(99), "");
  EXPECT_EQ(host.SetIntDefault(99, 1), 0);
}

TEST_F(Props, BooleanScriptValues) {
  struct Case {
    const char* value;
    int32_t result;
  } cases[] = {{"yes", 1}, {"Y", 1}, {"TRUE", 1}, {"t", 1},  {"1", 1}, {"no", 0},
               {"N", 0},   {"false", 0}, {"F", 0}, {"0", 0}, {"2", -1}, {"on", -1}};
  for (const auto& c : cases) {
    CsfwPropertyHost h{Keys};
    h.BuildFromTable(kTable);
    CsfwProperty* p = h.GetProperty(3);
    // The table default 7 would read as 1. Starting from 0 at rank 1000 lets a refused value such
    // as "on" show as an unchanged 0 while the rank still moves to 2.
    p->SetInt(0);
    p->SetSource(1000);
    ASSERT_EQ(h.ReadScriptText(std::string("[server instance]\nautostart=") + c.value + "\n",
                               "server instance"),
              1);
    EXPECT_EQ(p->AsInt(), c.result < 0 ? 0 : c.result) << c.value;  // refused: old value stays
    EXPECT_EQ(p->GetSource(), 2) << c.value;                          // rank 2 in every case
  }
}

TEST_F(Props, IntegerAndEmptyScriptValues) {
  // Conversion takes leading digits, so "12ab" gives 12; "abc" gives 0 and still counts as set.
  ASSERT_EQ(Read("[Server Instance]\nServerNumber=12ab\nCount=abc\nServerName=\nComment=\n"), 1);
  EXPECT_EQ(host.GetInt(2), 12);
  EXPECT_EQ(host.GetInt(5), 0);
  EXPECT_FALSE(host.GetProperty(5)->IsNull());
  EXPECT_EQ(host.GetProperty(1)->GetSource(), 1000);  // empty value, no-empty-override: ignored
  EXPECT_EQ(host.GetProperty(4)->GetSource(), 2);
  EXPECT_TRUE(host.GetProperty(4)->IsNull());         // was empty already: stays unset
  // Without no-empty-override an empty value clears the integer: it reads 0 afterwards, not its
  // default 9.
  ASSERT_EQ(Read("[server instance]\nCount=\n"), 1);
  EXPECT_TRUE(host.GetProperty(5)->IsNull());
  EXPECT_EQ(host.GetInt(5), 0);
}

TEST_F(Props, ReadingStopsAtAnEntryWithoutEquals) {
  // Entries before the broken line stay applied and the call still returns 1, so the caller can't
  // tell that Comment was never reached.
  ASSERT_EQ(Read("[other]\nComment=no\n[server instance]\nservername=ol_one\nCOUNT=4\n"
                 "broken line\nComment=late\n"),
            1);
  EXPECT_EQ(host.GetString(1), "ol_one");
  EXPECT_EQ(host.GetInt(5), 4);
  EXPECT_EQ(host.GetString(4), "");
}

TEST_F(Props, UnknownKeysLandInTheExtraSet) {
  // The blank before '=' belongs to the key, so "ServerName " doesn't match property 1. Lookup
  // ignores case but not that blank.
  ASSERT_EQ(Read("[server instance]\nServerName =x\nExtraKey=v\n"), 1);
  EXPECT_EQ(host.GetString(1), "");
  CsfwProperty* p = host.Extra()->Lookup("SERVERNAME ");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->GetName(), "ServerName ");
  EXPECT_STREQ(p->AsString(), "x");
  EXPECT_FALSE(p->IsNull());
  EXPECT_EQ(p->GetSource(), 2);
  EXPECT_EQ(p->GetFlags(), 0u);
  ASSERT_NE(host.Extra()->Lookup("extrakey"), nullptr);
  // The reset with false leaves the host without an extra set, so the known properties are built
  // again before reading.
  host.ResetSets(false);
  host.BuildFromTable(kTable);
  ASSERT_EQ(Read("[server instance]\nExtraKey=v\n"), 1);  // no extra set: ignored
  EXPECT_EQ(host.Extra(), nullptr);
}

TEST_F(Props, MissingScriptOrSectionChangesNothing) {
  EXPECT_EQ(host.ReadScript("/nonexistent/script.ini", "server instance"), 1);
  EXPECT_EQ(Read("[elsewhere]\nServerName=x\n"), 1);
  EXPECT_EQ(host.GetProperty(1)->GetSource(), 1000);
}

TEST_F(Props, LargeSectionsGrowTheBuffer) {
  std::string script = "[server instance]\n";
  // The entries come to over 12288 characters. ServerName stands last, so a section cut short
  // would lose it.
  for (int i = 0; i < 400; ++i) script += "Unknown" + std::to_string(i) + "=" + std::string(20, 'v') + "\n";
  script += "ServerName=last\n";
  ASSERT_GT(script.size(), 3 * 4096u);
  ASSERT_EQ(Read(script), 1);
  EXPECT_EQ(host.GetString(1), "last");
  EXPECT_EQ(host.Extra()->Count(), 400u);
}

TEST(Property, TypesSlotBySlot) {
  CsfwIntProperty i("n", 1, 0);
  EXPECT_STREQ(i.AsString(), "");
  i.SetInt(-5);
  EXPECT_STREQ(i.AsString(), "-5");
  EXPECT_TRUE(i.AsStringList().empty());
  EXPECT_EQ(i.SetFromList({"a"}), 0);

  CsfwStringProperty s("t", 1, "");
  // The result says whether the text changed: "" equals the initial value and gives 0. A null
  // pointer also gives 0, yet it clears the property.
  EXPECT_EQ(s.SetFromString(""), 0);  // equal to the value: nothing changes
  EXPECT_TRUE(s.IsNull());
  EXPECT_EQ(s.SetFromString("  -42x"), 1);
  EXPECT_EQ(s.AsInt(), -42);
  EXPECT_FALSE(s.IsNull());
  EXPECT_EQ(s.SetFromString(nullptr), 0);
  EXPECT_TRUE(s.IsNull());
  EXPECT_EQ(s.SetInt(7), 1);
  EXPECT_STREQ(s.AsString(), "7");
  // SetSource hands back the rank it replaces.
  EXPECT_EQ(s.SetSource(2), 1000);

  CsfwBoolProperty b("b", 0, 5);
  EXPECT_EQ(b.AsInt(), 1);
  b.SetInt(-3);
  EXPECT_EQ(b.AsInt(), 1);
  EXPECT_STREQ(b.AsString(), "1");
  CsfwProperty base("x", 0);
  EXPECT_EQ(base.AsString(), nullptr);
  EXPECT_EQ(base.SetInt(3), 0);
}

TEST(Property, ListSplitting) {
  struct Case {
    const char* text;
    std::vector<std::string> list;
  } cases[] = {
      {"a b  c", {"a", "b", "", "c"}},
      {"a b ", {"a", "b"}},
      {"", {""}},
      {"single", {"single"}},
  };
  // Each separator closes an element, so two blanks in a row leave an empty one between them, but
  // a trailing blank adds none. Empty text is one empty element, which is why the list isn't null.
  for (const auto& c : cases) {
    CsfwStringListProperty l("l", 1);
    EXPECT_EQ(l.SetFromString(c.text), 1);
    EXPECT_EQ(l.AsStringList(), c.list) << c.text;
    EXPECT_FALSE(l.IsNull());
  }
  const char* init[] = {"p", "q", nullptr};
  CsfwStringListProperty l("l", 0, init);
  EXPECT_STREQ(l.AsString(), "p q");
  l.SetSeparator(",");
  EXPECT_STREQ(l.AsString(), "p,q");
  // Setting an integer sets the number of elements; a negative one empties the list and makes it
  // unset.
  l.SetInt(3);
  EXPECT_EQ(l.AsInt(), 3);
  l.SetInt(-1);
  EXPECT_TRUE(l.AsStringList().empty());
  EXPECT_TRUE(l.IsNull());
}

TEST(PropertySet, ReplacesByUpperCaseNameAndReleases) {
  auto* a = new CsfwStringProperty("Key", 0, "a");
  auto* b = new CsfwStringProperty("KEY", 0, "b");
  {
    CsfwPropertySet set;
    EXPECT_EQ(set.Add(nullptr), 0);
    // The set takes over the reference a property is created with. AddRef brings a to 2, its
    // replacement by b brings it back to 1, and the test drops that last one itself.
    EXPECT_EQ(set.Add(a), 1);
    a->AddRef();  // keep it alive past the replacement
    EXPECT_EQ(set.Add(b), 1);
    EXPECT_EQ(set.Lookup("key"), b);
    EXPECT_EQ(a->RefCount(), 1);
  }
  a->Release();
}

TEST_F(Props, DefaultsYieldToScriptAndUser) {
  CsfwProperty* name = host.GetProperty(1);
  EXPECT_EQ(host.SetStringDefault(1, "dflt"), 1);
  EXPECT_EQ(host.GetString(1), "dflt");
  EXPECT_EQ(name->GetSource(), 3);
  name->SetFromString("script");
  name->SetSource(2);
  // The call returns 1 although the script value stays; 0 is kept for an unknown id, as with 99.
  EXPECT_EQ(host.SetStringDefault(1, "other"), 1);
  EXPECT_EQ(host.GetString(1), "script");
  name->SetSource(1);
  EXPECT_EQ(host.SetStringDefault(1, "other"), 1);
  EXPECT_EQ(host.GetString(1), "script");
  EXPECT_EQ(host.SetIntDefault(2, 17), 1);
  EXPECT_EQ(host.GetInt(2), 17);
  host.GetProperty(2)->SetSource(2);
  EXPECT_EQ(host.SetIntDefault(2, 18), 1);
  EXPECT_EQ(host.GetInt(2), 17);
}

TEST(ProfileSection, EntriesAsTheSystemReaderGivesThem) {
  const std::string ini =
      "; comment\r\n[Server Instance]\r\nA=1\r\n  B = 2\r\n\r\n;skip\r\nnoequals\r\n[Next]\r\nC=3\r\n";
  char buf[64];
  // The filler proves that the reader writes the closing NUL itself. The three entries take 4 + 8
  // + 9 = 21 characters, and the extra NUL after them isn't counted in n.
  std::memset(buf, 'x', sizeof buf);
  size_t n = GetProfileSection(ini, "server instance", buf, sizeof buf);
  const char expected[] = "A=1\0  B = 2\0noequals\0";
  ASSERT_EQ(n, sizeof expected - 1);
  EXPECT_EQ(std::string(buf, n + 1), std::string(expected, sizeof expected));
  char small[8];
  // A result of size minus 2, here 6, marks a section that didn't fit: two places are kept for the
  // closing NULs.
  EXPECT_EQ(GetProfileSection(ini, "server instance", small, sizeof small), sizeof small - 2);
  EXPECT_EQ(GetProfileSection(ini, "missing", buf, sizeof buf), 0u);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], '\0');
}
