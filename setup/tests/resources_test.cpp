/*
 * Checks the resource file that supplies set-up's texts, dialogs and bitmaps: the shipped content,
 * the line format the parser takes or refuses, and the search for the file below msg/. The parser
 * tests hand a string to Parse and read the result back through Text, Dialog and Bitmap. The path
 * tests share the Install fixture: Make lays out the folders first, SetLocale then writes the
 * Setup key, and PathFor asks a new CInstApp which file it would take.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "dibwnd.h"
#include "fmt.h"
#include "instapp.h"
#include "regkey.h"
#include "resfile.h"
#include "testapp.h"

using namespace dbsetup;
using namespace dbsetup::test;

TEST(ResourceFile, ShippedFileHoldsEveryTextTheFrameworkUses) {
  ResourceFile f;
  std::string err;
  ASSERT_TRUE(f.Load(EnglishResourceFile(), &err)) << err;
  for (int id : {10, 12, 13, 14, 17, 18, 19, 20, 26, 32, 47, 48, 49, 50, 56, 57, 58, 59, 60, 61,
                 62, 63, 64, 65, 66, 67, 68, 70, 71, 80, 81, 82, 83, 84, 975, 1035, 1303, 1304,
                 1101, 1102, 1103, 1104, 1105, 1106, 1107, 1109, 1110, 1111, 1118, 1119, 1120,
                 1121, 1171, 1172, 1173, 1174, 1175, 1176, 1178, 1180, 1181}) {
    const std::string* t = f.Text(id);
    ASSERT_NE(t, nullptr) << id;
    EXPECT_FALSE(t->empty()) << id;
    // The shipped text and the built-in one must agree word for word, so a changed wording has to
    // be changed in both places.
    EXPECT_EQ(*t, BuiltinText(id)) << id;
  }
  EXPECT_EQ(*f.Text(58), "Message: ");
  EXPECT_EQ(*f.Text(71), "The registry key %s\\%s could not be removed.");
  const auto* status = f.Dialog(8);
  ASSERT_NE(status, nullptr);
  std::vector<int> ids;
  for (const auto& c : status->controls) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<int>{202, 1008, 1001, 1002, 2}));
  const auto* retry = f.Dialog(7);
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->controls.size(), 4u);
  for (const char* name : {"WIZBK_16", "wizbk_256"}) {
    const std::string* b = f.Bitmap(name);
    ASSERT_NE(b, nullptr) << name;
    EXPECT_TRUE(ReadDibInfo(*b).has_value()) << name;
  }
}

TEST(ResourceFile, ParsesTheDocumentedLines) {
  ResourceFile f;
  // One input covers a comment, a line ending in CR LF, an empty line and the escapes for tab,
  // newline, quote and backslash.
  ASSERT_TRUE(f.Parse("# c\ninstncrc 1\r\n\nstring 5 \"a\\tb\\n\\\"q\\\" \\\\\"\n"
                      "dialog 9 1 2 30 40 \"Cap\"\ncontrol 3 edit 0 0 5 6 \"\"\nend\n"
                      "bitmap Pic\nhex 0aFF\nhex 10\nend\n"));
  EXPECT_EQ(*f.Text(5), "a\tb\n\"q\" \\");
  EXPECT_EQ(f.Text(6), nullptr);
  const auto* d = f.Dialog(9);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->caption, "Cap");
  // The line gives left, top, width and height, while Rect holds edges: 1 + 30 = 31 and 2 + 40 =
  // 42.
  EXPECT_EQ(d->rect, (ntshim::ui::Rect{1, 2, 31, 42}));
  ASSERT_EQ(d->controls.size(), 1u);
  EXPECT_EQ(d->controls[0].kind, "edit");
  EXPECT_EQ(d->controls[0].style, 0u);
  // Bytes of successive hex lines are joined, digits may be in either case, and the name is found
  // whatever the case of its letters.
  EXPECT_EQ(*f.Bitmap("PIC"), std::string("\x0a\xff\x10", 3));
}

// Radio buttons and list boxes; "group" after the text starts a group.
TEST(ResourceFile, ControlsTakeTheGroupStyle) {
  ResourceFile f;
  ASSERT_TRUE(f.Parse("instncrc 1\ndialog 9 0 0 30 40 \"Cap\"\n"
                      "control 1 radio 0 0 5 6 \"A\" group\ncontrol 2 radio 0 0 5 6 \"B\"\n"
                      "control 3 listbox 0 0 5 6 \"\"   group \t\nend\n"));
  const auto* d = f.Dialog(9);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->controls.size(), 3u);
  EXPECT_EQ(d->controls[0].kind, "radio");
  EXPECT_EQ(d->controls[0].style, ntshim::ui::WS_GROUP);
  // Without the word the control stays in the group that the radio button before it began, so its
  // style is 0.
  EXPECT_EQ(d->controls[1].style, 0u);
  EXPECT_EQ(d->controls[2].kind, "listbox");
  EXPECT_EQ(d->controls[2].style, ntshim::ui::WS_GROUP);
}

TEST(ResourceFile, RefusesMalformedFiles) {
  std::vector<std::string> bad = {
      "",
      "instncrc 2\n",
      "string 1 \"x\"\n",                                  // no header
      "instncrc 1\nstring 1 \"x\"\nstring 1 \"y\"\n",       // repeated id
      "instncrc 1\nstring 70000 \"x\"\n",
      "instncrc 1\nstring 1 \"x\n",                        // unterminated
      "instncrc 1\nstring 1 \"\\q\"\n",                    // unknown escape
      "instncrc 1\nstring 1 \"x\" extra\n",
      "instncrc 1\ndialog 1 0 0 1 1 \"c\"\ncontrol 1 slider 0 0 1 1 \"\"\nend\n",
      "instncrc 1\ndialog 1 0 0 1 1 \"c\"\ncontrol 1 radio 0 0 1 1 \"\" tabstop\nend\n",  // unknown style
      "instncrc 1\ndialog 1 0 0 1 1 \"c\"\ncontrol 1 radio 0 0 1 1 group \"\"\nend\n",   // style before the text
      "instncrc 1\ndialog 1 0 0 1 1 \"c\"\n",              // missing end
      "instncrc 1\nbitmap B\nhex 0\nend\n",
      "instncrc 1\nend\n",
      "instncrc 1\nfont 1\n",
  };
  // The length is passed because the constructor from a plain literal would stop at the NUL; the
  // text would then be refused as unterminated and the NUL never tested.
  bad.push_back(std::string("instncrc 1\nstring 1 \"a\0b\"\n", 26));
  for (const auto& b : bad) {
    ResourceFile f;
    std::string err;
    EXPECT_FALSE(f.Parse(b, &err)) << b;
    EXPECT_FALSE(err.empty()) << b;
    // A refused file leaves no texts behind, not even those read before the bad line: the
    // repeated-id case had already met a good string 1.
    EXPECT_EQ(f.TextCount(), 0u) << b;
  }
}

namespace {

// An installation folder with bin/ and the resource files asked for.
struct Install : AppFixture {
  std::string inst;
  // Called once per test, before PathFor, as mkdir fails on a folder that exists. A failed ASSERT
  // leaves only this helper, not the test.
  void Make(std::initializer_list<const char*> locales) {
    inst = dir + "/inst";
    ASSERT_EQ(mkdir(inst.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((inst + "/bin").c_str(), 0700), 0);
    for (const char* l : locales) {
      std::string d = inst + "/msg/" + l;
      ASSERT_EQ(system(("mkdir -p '" + d + "'").c_str()), 0);
      WriteFile(d + "/instncrc.dat", "instncrc 1\nstring 1 \"" + std::string(l) + "\"\n");
    }
  }
  std::string PathFor() {
    CInstApp a;
    a.m_programDir = inst + "/bin";
    std::string p;
    EXPECT_TRUE(a.GetResourceLibraryPath(p));
    return p.substr(inst.size());
  }
  void SetLocale(const char* locale, const char* codeset) {
    CsfwRegKey k;
    ASSERT_EQ(k.Open(CInstApp::kSetupKey, CsfwRegKey::kCreate, HKEY_LOCAL_MACHINE), 0);
    if (locale) {
      ASSERT_EQ(k.SetString("LocaleName", locale), 0);
    }
    if (codeset) {
      ASSERT_EQ(k.SetString("CodesetName", codeset), 0);
    }
  }
};

}  // namespace

TEST_F(Install, ResourcePathFollowsTheSetupKeyThenTheFallbacks) {
  // Both en_us folders exist, so the answers below show that 04e4 is preferred to 0333.
  Make({"de_de/8859-1", "en_us/04e4", "en_us/0333"});
  EXPECT_EQ(PathFor(), "/msg/en_us/04e4/instncrc.dat");  // no Setup key
  SetLocale("de_de", "8859-1");
  EXPECT_EQ(PathFor(), "/msg/de_de/8859-1/instncrc.dat");
  // A null codeset leaves the stored value alone, so it is still 8859-1 and fr_fr/8859-1 is the
  // folder not found.
  SetLocale("fr_fr", nullptr);  // no such folder
  EXPECT_EQ(PathFor(), "/msg/en_us/04e4/instncrc.dat");
  SetLocale("..", "..");        // never a way out of msg/
  EXPECT_EQ(PathFor(), "/msg/en_us/04e4/instncrc.dat");
}

TEST_F(Install, MissingDefaultFallsToThe0333FolderUnchecked) {
  Make({});
  // No msg folder exists, yet the call succeeds: a returned path is no proof of a file, and only
  // loading finds out.
  EXPECT_EQ(PathFor(), "/msg/en_us/0333/instncrc.dat");
  CInstApp a;
  a.m_programDir = "";
  std::string p;
  EXPECT_FALSE(a.GetResourceLibraryPath(p));
}

TEST_F(Install, LoadFailuresShowTheirBoxes) {
  Make({});
  CInstApp a;
  a.m_programDir = inst + "/bin";
  EXPECT_FALSE(a.LoadResourceLibrary());
  a.m_programDir = "";
  EXPECT_FALSE(a.LoadResourceLibrary());
  // One box for each failed load: with a program folder the path can be formed but holds no file,
  // with an empty one no path can be formed.
  ASSERT_EQ(backend.transcript().size(), 2u);
  EXPECT_EQ(backend.transcript()[0],
            "Database Server Setup: Failed to locate locale-dependent resource DLL: [instncrc.dat] -> OK");
  EXPECT_EQ(backend.transcript()[1],
            "Database Server Setup: Failed to format pathname of locale-dependent resource DLL: "
            "[instncrc.dat] -> OK");
}
