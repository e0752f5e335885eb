// Installed products, instances and the storage manager as the registry
// holds them.
#include <gtest/gtest.h>

#include "products.h"
#include "regkey.h"
#include "testapp.h"

using namespace dbsetup;
using namespace dbsetup::test;

namespace {

// Fixture for the tests that read installed software from the registry. Key and Dword lay out the
// keys, then a test runs a list reader and checks its records. Each test gets its own Installed
// object and so its own root, and the first checks in each test count on no product keys being
// there yet. The program version is shared between tests, so TearDown puts it back.
struct Installed : ::testing::Test {
  ntshim::TempRoot root;
  // Creates the key (with '^' levels) and sets its text values.
  void Key(const std::string& path, std::initializer_list<std::pair<const char*, const char*>> texts = {}) {
    CsfwRegKey k;
    // A failed ASSERT leaves only this helper. The calling test runs on with the key or its values
    // missing, so later failures there may stem from here.
    ASSERT_EQ(k.Open(path, CsfwRegKey::kCreate, HKEY_LOCAL_MACHINE), 0) << path;
    for (auto [n, v] : texts) ASSERT_EQ(k.SetString(n, v), 0);
  }
  // Writes a number value, where Key can write only text. ISDELETED needs this type to count as a
  // mark.
  void Dword(const std::string& path, const char* name, uint32_t v) {
    CsfwRegKey k;
    ASSERT_EQ(k.Open(path, CsfwRegKey::kCreate, HKEY_LOCAL_MACHINE), 0);
    ASSERT_EQ(k.SetDword(name, v), 0);
  }
  // Runs even when a test stops at a failed ASSERT, so the 8.5 set by the products test can't
  // reach later tests that build 7.30 paths.
  void TearDown() override { SetProgramVersion("7.30.TC1"); }
};

}  // namespace

TEST(Version, ParsingAndComparing) {
  // Both numbers must be there and the minor one must end at a dot or at the end of the text, so
  // "7.3x" fails. Leading zeros drop out: "2.02" has minor 2.
  const struct {
    const char* text;
    bool ok;
    int major, minor;
    const char* rest;
  } cases[] = {
      {"7.30.TC1", true, 7, 30, "TC1"}, {"2.10", true, 2, 10, ""}, {"2.02", true, 2, 2, ""},
      {"2.1", true, 2, 1, ""},          {"7.30.a.b", true, 7, 30, "a.b"},
      {"7", false, 0, 0, ""},           {"x.10", false, 0, 0, ""}, {"7.", false, 0, 0, ""},
      {"7.3x", false, 0, 0, ""},        {"", false, 0, 0, ""},
  };
  for (const auto& c : cases) {
    CVersion v;
    EXPECT_EQ(v.Parse(c.text), c.ok) << c.text;
    EXPECT_EQ(v.Major(), c.major) << c.text;
    EXPECT_EQ(v.Minor(), c.minor) << c.text;
    EXPECT_EQ(v.Rest(), c.rest) << c.text;
    // The text is kept even when parsing fails and the numbers are 0.
    EXPECT_EQ(v.Text(), c.text);
  }
  // Only major and minor count, so the trailing "TC1" makes no difference.
  EXPECT_EQ(CVersion("7.30.TC1").Compare(CVersion("7.30")), 0);
  EXPECT_EQ(CVersion("2.02").Compare(CVersion("2.1")), 1);   // minor 2 against minor 1
  EXPECT_EQ(CVersion("1.10").Compare(CVersion("2.02")), -1);
  EXPECT_EQ(CVersion("3.0").Compare(CVersion("2.99")), 1);
}

TEST_F(Installed, InstancesAsTheirKeysGiveThem) {
  CInstanceList none;
  EXPECT_FALSE(none.ReadInstances());  // no product key
  EXPECT_EQ(none.NextServerNumber(), 0);

  const std::string p = "Software^DALTRIX^Vantor^";
  Key(p + "ol_one^Environment", {{"DALTRIXDIR", "/opt/vantor"}});
  Key(p + "ol_one", {{"VERSION", "7.30.TC1"}});
  Key(p + "ol_one^Setup", {{"Version", "7.20"}});  // VERSION of the key wins
  Key(p + "ol_two^Environment", {{"DALTRIXDIR", "/opt/Vantor"}});
  Dword(p + "ol_two", "ISDELETED", 1);
  Key(p + "ol_three^Environment");
  Dword(p + "ol_three", "ISDELETED", 0);
  // CurrentVersion holds an instance under a fixed key. Its name comes from DALTRIXSERVER, giving
  // "ol_old", and its version from Setup, as the key has no VERSION of its own.
  Key(p + "CurrentVersion^Environment", {{"DALTRIXSERVER", "ol_old"}, {"DALTRIXDIR", "/opt/old"}});
  Key(p + "CurrentVersion^Setup", {{"Version", "7.10.UC2"}});
  Key(p + "users^Environment");        // not an instance
  Key(p + "Users^Environment");
  Key(p + "9lives^Environment");       // begins with a digit
  Key(p + "ol_noenv^Setup");           // no Environment
  // A deleted mark of the wrong type counts as unreadable.
  Key(p + "ol_three", {{"ISDELETED", "1"}});

  CInstanceList list;
  ASSERT_TRUE(list.ReadInstances());
  std::vector<std::string> names;
  for (auto& r : list.Items()) names.push_back(r->name);
  // Sorted so that the check doesn't depend on the order in which the keys are read.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ol_old", "ol_one", "ol_three", "ol_two"}));

  CInstanceInfo* one = list.FindByName("OL_ONE");
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->version, "7.30.TC1");
  EXPECT_EQ(one->directory, "/opt/vantor");
  EXPECT_EQ(one->deleted, 0);
  EXPECT_EQ(one->server_number, -1);
  EXPECT_EQ(one->named, 1);
  // The first argument is the separator, the second picks the subkey: 1 Environment, 2 Security, 3
  // Setup. Another number, such as 9, gives the instance key itself.
  EXPECT_EQ(one->KeyPath('\\', 3), "Software\\DALTRIX\\Vantor\\ol_one\\Setup");
  EXPECT_EQ(one->KeyPath('^', 1), "Software^DALTRIX^Vantor^ol_one^Environment");
  EXPECT_EQ(one->KeyPath('^', 2), "Software^DALTRIX^Vantor^ol_one^Security");
  EXPECT_EQ(one->KeyPath('^', 9), "Software^DALTRIX^Vantor^ol_one");
  EXPECT_EQ(one->ServiceName(), "ol_one");
  EXPECT_EQ(list.FindByName("ol_two")->deleted, 1);
  EXPECT_EQ(list.FindByName("ol_three")->deleted, 0);

  CInstanceInfo* old = list.FindByName("ol_old");
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->named, 0);
  EXPECT_EQ(old->version, "7.10.UC2");
  // An instance with named 0 goes by the fixed service name, and its path runs through
  // CurrentVersion instead of "ol_old".
  EXPECT_EQ(old->ServiceName(), "Vantor");
  EXPECT_EQ(old->KeyPath('\\', 1), "Software\\DALTRIX\\Vantor\\CurrentVersion\\Environment");

  // Directories compare without regard to case; n counts from 0.
  EXPECT_EQ(list.FindInDirectory("/OPT/VANTOR", 0)->directory.size(), 11u);
  // ol_one and ol_two share this directory apart from case, so indexes 0 and 1 both match and 2
  // finds nothing.
  EXPECT_NE(list.FindInDirectory("/opt/vantor", 1), nullptr);
  EXPECT_EQ(list.FindInDirectory("/opt/vantor", 2), nullptr);
  EXPECT_EQ(list.FindByName("missing"), nullptr);

  // Server numbers: the reader leaves them unknown.
  EXPECT_EQ(list.NextServerNumber(), 4);
  // With all four numbers at -1 the next one was 4, the length of the list. Once 6 is taken it is
  // 7, one above the highest.
  list.FindByName("ol_one")->server_number = 6;
  EXPECT_EQ(list.NextServerNumber(), 7);
  EXPECT_EQ(list.FindByNumber(6), list.FindByName("ol_one"));
  EXPECT_EQ(list.FindByNumber(5), nullptr);
}

TEST_F(Installed, ProductsWithTheirInstallationNumbers) {
  CProductList none;
  EXPECT_FALSE(none.ReadProducts());
  const std::string v = "Software^DALTRIX^DBMS^7.30";
  // The digits after Install_Dir and Version pair the values into records; no digits means number
  // 0. Number 2 is absent, yet 3 is still read, so a gap doesn't end the search.
  Key(v, {{"Install_Dir", "/opt/a"}, {"Version", "7.30.TC1"}, {"InstallType", "Workgroup"},
          {"Install_Dir1", "/opt/b"}, {"Version1", "7.30.TC2"},
          {"Install_Dir3", "/opt/d"}, {"Version3", "odd"},
          {"Install_Dir4", "/opt/e"}});  // no Version4: no record
  // Records from all version keys land in one list, and the number may have two digits.
  Key("Software^DALTRIX^DBMS^7.20", {{"Install_Dir10", "/opt/z"}, {"Version10", "7.20"}});
  CProductList list;
  ASSERT_TRUE(list.ReadProducts());
  std::map<std::string, CProductInfo*> by_dir;
  // The list keeps ownership; these pointers are good only while it holds the records.
  for (auto& p : list.Items()) by_dir[p->install_dir] = p.get();
  ASSERT_EQ(by_dir.size(), 4u);
  EXPECT_EQ(by_dir["/opt/a"]->install_number, 0);
  EXPECT_EQ(by_dir["/opt/a"]->install_type, "Workgroup");
  EXPECT_EQ(by_dir["/opt/a"]->version.Minor(), 30);
  EXPECT_EQ(by_dir["/opt/b"]->install_number, 1);
  EXPECT_EQ(by_dir["/opt/b"]->install_type, "");
  EXPECT_EQ(by_dir["/opt/d"]->install_number, 3);
  EXPECT_EQ(by_dir["/opt/d"]->version.Text(), "odd");  // kept; its numbers are 0
  EXPECT_EQ(by_dir["/opt/z"]->install_number, 10);

  // Key paths come from the program's own version, not the record's.
  EXPECT_EQ(by_dir["/opt/z"]->KeyPath('\\', 3), "Software\\DALTRIX\\DBMS\\7.30\\Setup10");
  EXPECT_EQ(by_dir["/opt/a"]->KeyPath('\\', 3), "Software\\DALTRIX\\DBMS\\7.30\\Setup");
  EXPECT_EQ(by_dir["/opt/b"]->KeyPath('\\', 2), "Software\\DALTRIX\\DBMS\\7.30\\Security1");
  EXPECT_EQ(by_dir["/opt/b"]->KeyPath('\\', 0), "Software\\DALTRIX\\DBMS\\7.30");
  SetProgramVersion("8.5.UC1");
  // The path is built at the time of the call, so the same record now follows the new version. The
  // minor number is padded to two digits: 5 becomes "05".
  EXPECT_EQ(by_dir["/opt/a"]->KeyPath('^', 3), "Software^DALTRIX^DBMS^8.05^Setup");
}

TEST_F(Installed, StorageManagerOfTheHighestVersion) {
  CStorageManagerInfo none;
  std::string ver, dir;
  EXPECT_FALSE(none.HighestVersion(ver));
  EXPECT_FALSE(none.Find(ver, dir));

  const std::string sm = "SOFTWARE^XBSA^Daltrix Storage Manager^";
  // Not a version, so it must not disturb the search for the highest.
  Key(sm + "junk");
  Key(sm + "1.10", {{"BSALIB_PATH", "C:\\SM\\1.10\\bin\\bsa.dll"}});
  // Minor 2 beats the minor 1 of "2.1", so this key is the highest although "2.1" sorts later as
  // text.
  Key(sm + "2.02", {{"BSALIB_PATH", "C:\\SM\\2.02xyz\\bin\\bsa.dll"}});
  Key(sm + "2.1", {{"BSALIB_PATH", "/opt/sm/2.10/bin/libbackapi.so"}});
  CStorageManagerInfo info;
  EXPECT_TRUE(info.HighestVersion(ver));
  EXPECT_EQ(ver, "2.02");
  // An empty version asks Find for the highest one, and the empty dir gets filled in too.
  ver.clear();
  ASSERT_TRUE(info.Find(ver, dir));
  EXPECT_EQ(ver, "2.02");
  // The directory is the library path without its last two parts, "bin" and the file name.
  EXPECT_EQ(dir, "C:\\SM\\2.02xyz");
  EXPECT_EQ(info.version, "2.02");  // the first four characters of the folder's name

  // A version asked for by name; filled buffers stay as given.
  std::string v2 = "2.1", d2 = "kept";
  // The key "2.1" is matched as given, but info.version comes from the folder and reads "2.10".
  // Forward slashes are split as well.
  ASSERT_TRUE(info.Find(v2, d2));
  EXPECT_EQ(info.directory, "/opt/sm/2.10");
  EXPECT_EQ(info.version, "2.10");
  EXPECT_EQ(d2, "kept");
  std::string v3 = "9.99", d3;
  // A named version without a key fails; Find doesn't fall back to the highest.
  EXPECT_FALSE(info.Find(v3, d3));
}
