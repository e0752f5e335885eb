// The tools' frame: option words, the command runner against the stand-in
// program, the credential file and the merge of continued save-set chains.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hostbase/dataarea.h>
#include <hostbase/killevent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "toolframe.h"

namespace {

// An option's place here is its index and its bit in the masks below: label is 0, server is 8.
// With min_len 0 a single letter is enough, so -m selects mount.
const tool_option kDevice[] = {{"label", TOOL_VALUE, 0, false},  {"mount", TOOL_VALUE, 0, false},
                               {"unmount", TOOL_VALUE, 0, false}, {"detect", TOOL_VALUE, 0, false},
                               {"pool", TOOL_VALUE, 0, false},    {"volume", TOOL_VALUE, 0, false},
                               {"force", TOOL_FLAG, 0, false},    {"read_only", TOOL_FLAG, 0, false},
                               {"server", TOOL_VALUE, 0, false}};
// Entry i is the mask of option i and includes its own bit, which refuses a repeat. For label,
// 0x87 is bits 0, 1, 2 and 7: label, mount, unmount and read_only. For mount, 0x77 leaves out bit
// 7, so -mount with -read_only passes.
const uint32_t kDeviceRefused[] = {0x87, 0x77, 0xf7, 0xff, 0x96, 0xa6, 0xc6, 0xf5, 0x100};

// The words are taken by value, so the scan gets writable text that lives until it returns. The
// closing null pointer is not counted in argc.
int scan(std::vector<std::string> words, tool_args* a, const tool_option* o = kDevice, int n = 9,
         const uint32_t* r = kDeviceRefused) {
  std::vector<char*> v{const_cast<char*>("tool")};
  for (auto& w : words) v.push_back(w.data());
  v.push_back(nullptr);
  return tool_scan(static_cast<int>(v.size()) - 1, v.data(), o, n, r, a);
}

// The value is looked at only when the scan should succeed. Whether -read_only may follow is
// decided by its mask 0xf5, which holds label's bit 0 but not mount's bit 1.
TEST(ToolOptions, WordsAbbreviateInTheToolsOrder) {
  struct Case {
    std::vector<std::string> words;
    int rc;
    int opt;  // the option whose value is checked
    std::string value;
  } cases[] = {
      {{"-label", "d0"}, 0, 0, "d0"},
      {{"-", "d0"}, 0, 0, "d0"},                 // a lone dash: the first option
      {{"-LAB", "d0"}, 0, 0, "d0"},              // case ignored
      {{"stray", "-m", "d1", "more"}, 0, 1, "d1"},  // words without a dash skipped
      {{"-labels", "d0"}, -1, 0, ""},            // longer than the name
      {{"-label"}, -1, 0, ""},                   // value missing
      {{"-label", "-pool"}, -1, 0, ""},          // value begins with a dash
      {{"-label", "a", "-label", "b"}, -1, 0, ""},  // repeated
      {{"-label", "a", "-mount", "b"}, -1, 0, ""},  // refused combination
      {{"-mount", "a", "-read_only"}, 0, 1, "a"},
      {{"-label", "a", "-read_only"}, -1, 0, ""},
      {{"-x"}, -1, 0, ""},
  };
  for (auto& c : cases) {
    tool_args a;
    EXPECT_EQ(scan(c.words, &a), c.rc) << c.words[0];
    if (c.rc == 0) {
      EXPECT_EQ(a.values[c.opt], c.value) << c.words[0];
    }
  }
}

// "s" is shorter than the two letters streams and server ask for, and "re" shorter than the three
// of retention and recycle, so neither selects an option; one more letter decides.
TEST(ToolOptions, MinimumLengthsAndWholeWords) {
  const tool_option opts[] = {{"volume", TOOL_VALUE, 0, false},   {"streams", TOOL_VALUE, 2, false},
                              {"retention", TOOL_VALUE, 3, false}, {"recycle", TOOL_VALUE, 3, false},
                              {"server", TOOL_VALUE, 2, false}};
  const uint32_t none[5] = {};
  EXPECT_EQ(tool_match("s", opts, 5), -1);
  EXPECT_EQ(tool_match("st", opts, 5), 1);
  EXPECT_EQ(tool_match("se", opts, 5), 4);
  EXPECT_EQ(tool_match("re", opts, 5), -1);
  EXPECT_EQ(tool_match("ret", opts, 5), 2);
  EXPECT_EQ(tool_match("rec", opts, 5), 3);
  // Both names need the whole word, so "vol" selects neither, and "VOLUME" must reach index 1
  // instead of stopping at the longer name before it.
  const tool_option show[] = {{"volumes", TOOL_FLAG, 0, true}, {"volume", TOOL_VALUE, 0, true}};
  EXPECT_EQ(tool_match("vol", show, 2), -1);
  EXPECT_EQ(tool_match("VOLUME", show, 2), 1);
  EXPECT_EQ(tool_match("volumes", show, 2), 0);
  tool_args a;
  EXPECT_EQ(scan({"-st", "4"}, &a, opts, 5, none), 0);
  EXPECT_EQ(a.values[1], "4");
}

// A list option needs at least one word: -saveset directly followed by -volume, or -volume at the
// end, is refused. The masks 1 and 2 hold just each option's own bit.
TEST(ToolOptions, ListsTakeWordsUpToTheNextOption) {
  const tool_option opts[] = {{"volume", TOOL_LIST, 0, false}, {"saveset", TOOL_LIST, 0, false}};
  const uint32_t refused[] = {1, 2};
  tool_args a;
  ASSERT_EQ(scan({"-volume", "a", "b", "-saveset", "7"}, &a, opts, 2, refused), 0);
  EXPECT_EQ(a.lists[0], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a.lists[1], (std::vector<std::string>{"7"}));
  EXPECT_EQ(scan({"-saveset", "-volume", "a"}, &a, opts, 2, refused), -1);
  EXPECT_EQ(scan({"-volume"}, &a, opts, 2, refused), -1);
}

class ToolRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("toolframe." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    setenv("TOOLSTUB_LOG", (dir + "/log").c_str(), 1);
    hb_set_delay_func([](uint32_t) -> uint32_t { return 0; });
  }
  void TearDown() override {
    // The environment belongs to the whole process, so a setting left here would reach the
    // children of later tests.
    unsetenv("TOOLSTUB_EXITS");
    unsetenv("TOOLSTUB_SIGNAL");
    unsetenv("TOOLSTUB_LOG");
    hb_set_delay_func(nullptr);
    std::filesystem::remove_all(dir);
  }
  // Each text in the log ends with a zero byte, so empty arguments and ones with blanks or quotes
  // can be told apart. A missing log gives an empty list, and a last text without its zero byte is
  // dropped.
  std::vector<std::string> logged() {
    FILE* f = fopen((dir + "/log").c_str(), "rb");
    std::vector<std::string> out;
    if (!f) return out;
    std::string cur;
    for (int c; (c = fgetc(f)) != EOF;) {
      if (c == 0) {
        out.push_back(cur);
        cur.clear();
      } else {
        cur += static_cast<char>(c);
      }
    }
    fclose(f);
    return out;
  }
  std::string dir;
};

// The log should start with the argument count, 4, followed by the arguments unchanged, quotes and
// empty text included. An end by signal and a program that does not exist both give -1, while an
// empty argv gives 0.
TEST_F(ToolRunner, ExitCodeSignalAndArguments) {
  setenv("TOOLSTUB_EXITS", "3", 1);
  EXPECT_EQ(run_argv({TOOLSTUB, "-b", "a pool \"q\"", ""}), 3);
  EXPECT_EQ(logged(), (std::vector<std::string>{"4", TOOLSTUB, "-b", "a pool \"q\"", ""}));
  unsetenv("TOOLSTUB_EXITS");
  setenv("TOOLSTUB_SIGNAL", "15", 1);
  EXPECT_EQ(run_argv({TOOLSTUB}), -1);
  unsetenv("TOOLSTUB_SIGNAL");
  EXPECT_EQ(run_argv({dir + "/no-such-program"}), -1);
  char* none[] = {nullptr};
  EXPECT_EQ(run_command(none), 0);
}

TEST_F(ToolRunner, CredentialFileMustBeOwnerOnlyGuid) {
  const std::string f = dir + "/cred";
  setenv("CBX_TOOL_CREDENTIAL_FILE", f.c_str(), 1);
  unsigned char key[32];
  EXPECT_EQ(tool_credential(key), -1);
  int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  // The digits keep their case in the key, while braces, dashes and the newline are dropped. The
  // key has no closing zero, hence the explicit length 32 below.
  const char good[] = "{0123abcd-4567-89ab-cdef-0123456789AB}\n";
  ASSERT_EQ(write(fd, good, sizeof good - 1), static_cast<ssize_t>(sizeof good - 1));
  close(fd);
  ASSERT_EQ(tool_credential(key), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 32), "0123abcd456789abcdef0123456789AB");
  chmod(f.c_str(), 0644);
  EXPECT_EQ(tool_credential(key), -1);
  unsetenv("CBX_TOOL_CREDENTIAL_FILE");
  // In turn: no braces, a last group one digit short, a plus in place of a dash, and a g among the
  // hexadecimal digits.
  for (const char* bad : {"0123abcd-4567-89ab-cdef-0123456789ab", "{0123abcd-4567-89ab-cdef-0123456789a}",
                          "{0123abcd+4567-89ab-cdef-0123456789ab}", "{0123abcg-4567-89ab-cdef-0123456789ab}"})
    EXPECT_EQ(tool_parse_guid(bad, strlen(bad), key), -1) << bad;
}

// A media database of save sets for merge_ss_chains.
std::map<ssid_t, ss_t> db;

// The merge frees the records it fetches, while those in db point to string literals and static
// arrays. Name, client, clones and fragments therefore each get their own heap copy.
ss_t* copy_of(const ss_t& s) {
  auto* r = static_cast<ss_t*>(calloc(1, sizeof(ss_t)));
  *r = s;
  r->name = strdup(s.name);
  r->client = strdup("c");
  r->clones.clones_len = s.clones.clones_len;
  r->clones.clones_val = static_cast<ssclone_t*>(calloc(s.clones.clones_len + 1, sizeof(ssclone_t)));
  for (u_int i = 0; i < s.clones.clones_len; ++i) {
    const ssclone_t& c = s.clones.clones_val[i];
    r->clones.clones_val[i] = c;
    r->clones.clones_val[i].frags.frags_val = static_cast<ssfrag_t*>(calloc(c.frags.frags_len + 1, sizeof(ssfrag_t)));
    memcpy(r->clones.clones_val[i].frags.frags_val, c.frags.frags_val, c.frags.frags_len * sizeof(ssfrag_t));
  }
  return r;
}
ss_lst* fake_ids(u_int n, ssid_t* ids, int32_t) {
  ss_lst* head = nullptr;
  ss_lst** tail = &head;
  for (u_int i = 0; i < n; ++i) {
    auto it = db.find(ids[i]);
    if (it == db.end()) continue;
    auto* node = static_cast<ss_lst*>(calloc(1, sizeof(ss_lst)));
    node->ss = copy_of(it->second);
    *tail = node;
    tail = &node->next;
  }
  return head;
}
ss_t* fake_id(ssid_t id, int32_t) {
  auto it = db.find(id);
  return it == db.end() ? nullptr : copy_of(it->second);
}
// Finds the record that names id as its previous one, so it looks forwards in the chain. If
// several do, the lowest ssid wins because the map is ordered.
ss_t* fake_prev(ssid_t id) {
  for (auto& [k, s] : db)
    if (s.prev_ssid == id) return copy_of(s);
  return nullptr;
}

std::vector<std::string> names;  // keep the texts alive
ssfrag_t frag_store[64];
int frag_used = 0;

// A nonzero vol gives the record one clone with one fragment on that volume. The clone id is the
// same for every such record, because rebuild_clones joins fragments by clone id. The two stores
// are reused after 64 entries.
void put(ssid_t id, ssid_t prev, uint32_t time, const char* name, uint32_t size, uint32_t files, uint32_t flags,
         volid_t vol = 0) {
  ss_t s{};
  s.ssid = id;
  s.prev_ssid = prev;
  s.savetime = time;
  s.name = const_cast<char*>(name);
  s.size = size;
  s.nfiles = files;
  s.flags = flags;
  static ssclone_t clone_store[64];
  static int clone_used = 0;
  if (vol) {
    ssclone_t* c = &clone_store[clone_used++ % 64];
    ssfrag_t* f = &frag_store[frag_used++ % 64];
    *f = {};
    f->volid = vol;
    c->cloneid = 99;
    c->flags = 0;
    c->frags.frags_len = 1;
    c->frags.frags_val = f;
    s.clones.clones_len = 1;
    s.clones.clones_val = c;
  }
  db[id] = s;
}

class ToolMerge : public ::testing::Test {
 protected:
  void SetUp() override {
    db.clear();
    tool_ss_fetch = {fake_ids, fake_id, fake_prev};
  }
  void TearDown() override { tool_ss_fetch = {fetchss_ids, fetchss_id, fetchss_prev}; }
  // The returned copies outlive the list, so their names and clones are cleared and the texts go
  // to names, which the tests empty themselves. vols receives the volumes of the first record's
  // first clone.
  std::vector<ss_t> merge(std::vector<ssid_t> ids, int clones = 0) {
    ss_lst* l = merge_ss_chains(static_cast<u_int>(ids.size()), ids.data(), clones);
    std::vector<ss_t> out;
    vols.clear();
    for (ss_lst* n = l; n; n = n->next) {
      out.push_back(*n->ss);
      names.push_back(n->ss->name);
      out.back().name = nullptr;
      out.back().clones = {};
      if (clones && out.size() == 1 && n->ss->clones.clones_len) {
        vols.clear();
        for (u_int k = 0; k < n->ss->clones.clones_val[0].frags.frags_len; ++k)
          vols.push_back(n->ss->clones.clones_val[0].frags.frags_val[k].volid);
      }
    }
    tool_free_ss_lst(l);
    return out;
  }
  std::vector<volid_t> vols;
};

const uint32_t C = SSF_CONTINUED;

// The sizes 1000, 2048 and 10 bytes become 1, 2 and 1 KB; the files are 5 + (3 - 1) + (2 - 1) = 8.
// The result must be the same with and without clones.
TEST_F(ToolMerge, ChainOfThreeBecomesOneRecord) {
  put(10, 0, 100, "/big", 1000, 5, C, 1);
  put(11, 10, 200, "<continued 10>", 2048, 3, C, 2);
  put(12, 11, 300, "<continued 11>", 10, 2, 0, 3);
  put(20, 0, 150, "/other", 4096, 7, 0, 1);
  for (int clones : {0, 1}) {
    names.clear();
    auto r = merge({10, 11, 12, 20}, clones);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].ssid, 10u);
    EXPECT_EQ(r[0].size, 1u + 2u + 1u);
    EXPECT_EQ(r[0].nfiles, 8u);
    EXPECT_EQ(r[0].flags & (SSF_KB | SSF_INCOMPLETE), SSF_KB);
    EXPECT_EQ(names[0], "/big");
    EXPECT_EQ(r[1].ssid, 20u);
    EXPECT_EQ(r[1].size, 4096u);  // not a chain: untouched
    if (clones) {
      EXPECT_EQ(vols, (std::vector<volid_t>{1, 2, 3}));
    }
  }
}

// Head 11 starts with 2 KB and 3 - 1 files. The walk back adds 10 with 1 KB and 5 files, then
// fake_prev supplies 12 with 1 KB and 1 file. Record 10 is collected in front of 11, hence the
// volume order 1, 2, 3.
TEST_F(ToolMerge, WalksBackAndBeyondTheList) {
  put(10, 0, 100, "/big", 1000, 5, C, 1);
  put(11, 10, 200, "<continued 10>", 2048, 3, C, 2);
  put(12, 11, 300, "<continued 11>", 10, 2, 0, 3);
  names.clear();
  auto r = merge({11}, 1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].ssid, 11u);
  EXPECT_EQ(r[0].size, 4u);
  EXPECT_EQ(r[0].nfiles, 8u);
  EXPECT_EQ(names[0], "/big");  // named after the first save set
  EXPECT_EQ(vols, (std::vector<volid_t>{1, 2, 3}));
  EXPECT_EQ(r[0].flags & SSF_INCOMPLETE, 0u);
}

TEST_F(ToolMerge, MissingPartsAndCyclesMarkTheHeadIncomplete) {
  put(11, 10, 200, "<continued 10>", 2048, 3, C);  // 10 missing, 12 missing
  auto r = merge({11});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NE(r[0].flags & SSF_INCOMPLETE, 0u);
  db.clear();
  put(1, 2, 100, "a", 1, 1, C);  // 1 -> 2 -> 1 back and forward
  put(2, 1, 200, "b", 1, 1, C);
  r = merge({1});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NE(r[0].flags & SSF_INCOMPLETE, 0u);
  // With both listed, the forward search also finds 2, which the walk back has already seen; it is
  // marked as taken, so only 1 remains.
  r = merge({1, 2});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NE(r[0].flags & SSF_INCOMPLETE, 0u);
  db.clear();
  // The record names itself, so the first step back already fails on the id that seen starts with.
  put(5, 5, 100, "self", 1, 1, C);
  r = merge({5}, 1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NE(r[0].flags & SSF_INCOMPLETE, 0u);
}

TEST_F(ToolMerge, AnAnswerThatDoesNotContinueTheChainStopsIt) {
  put(10, 0, 100, "/big", 1000, 5, C);
  put(11, 10, 200, "<continued 10>", 2048, 3, C);
  // The media database answers with the save set the given one continues.
  tool_ss_fetch.prev = [](ssid_t id) -> ss_t* {
    auto it = db.find(id);
    return it == db.end() || !it->second.prev_ssid ? nullptr : fake_id(it->second.prev_ssid, 0);
  };
  // Asked about 11, the source returns 10, whose previous is 0 and not 11. It is not added again,
  // so the size stays 1 + 2 = 3 KB and the files 5 + 2 = 7.
  auto r = merge({10, 11});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].size, 3u);
  EXPECT_EQ(r[0].nfiles, 7u);
  EXPECT_NE(r[0].flags & SSF_INCOMPLETE, 0u);
}

TEST_F(ToolMerge, SizesSaturate) {
  put(1, 0, 100, "a", 0, 1, C | SSF_KB);
  // This leaves room for 1 KB more. The second record's UINT32_MAX bytes round up to 4194304 KB,
  // so the sum is held at UINT32_MAX.
  db[1].size = UINT32_MAX - 1;
  put(2, 1, 200, "b", UINT32_MAX, 1, 0);
  auto r = merge({1, 2});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].size, UINT32_MAX);
}

TEST_F(ToolMerge, NothingFetchedIsNone) {
  ssid_t id = 77;
  EXPECT_EQ(merge_ss_chains(1, &id, 1), nullptr);
}

TEST_F(ToolMerge, VolumeSafety) {
  put(1, 0, 100, "a", 10, 1, SSF_RECYCLABLE);
  put(2, 0, 100, "b", 10, 1, 0);
  ssid_t ids[2] = {1, 2};
  vol_t v{};
  v.ssids = {1, ids};
  EXPECT_TRUE(tool_volume_safe(&v));
  v.ssids = {2, ids};
  EXPECT_FALSE(tool_volume_safe(&v));
  ssid_t gone = 9;
  v.ssids = {1, &gone};
  EXPECT_FALSE(tool_volume_safe(&v));  // listed but not readable
  // An empty list is answered before any fetch. The manual flag is tested earlier still, so it
  // refuses even a volume without save sets.
  v.ssids = {0, nullptr};
  EXPECT_TRUE(tool_volume_safe(&v));
  v.flags = VOLF_MANUAL;
  EXPECT_FALSE(tool_volume_safe(&v));
  EXPECT_FALSE(tool_volume_safe(nullptr));
}

}  // namespace
