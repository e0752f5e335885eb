// Product information of product.res, the bitmap, the console question.
#include <cbx/product.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cbx_test_util.h"

namespace {

// Tests the reading of product.res, the accessors and bitmap decoding on the records read, and the
// console question. Dir gives a test its own directory, named after the process, and removes it
// with its contents when the scope ends; the tests write product.res there and load it with
// read_conf. The question is tested in a forked child, since it reads standard input and ends the
// process when the input ends. ask feeds that child through a pipe and returns its output with its
// exit status.
struct Dir {
  Dir() {
    path = std::filesystem::temp_directory_path() / ("product." + std::to_string(getpid()));
    std::filesystem::create_directories(path);
  }
  ~Dir() { std::filesystem::remove_all(path); }
  std::string path;
};

// Writes n numbers from start on, wrapping at 256 so that each fits in a byte: bits(3, 254) gives
// "254, 255, 0".
std::string bits(int n, int start = 0) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? ", " : "") + std::to_string((start + i) % 256);
  return s;
}

TEST(Product, ReadConfAndAccessors) {
  Dir d;
  // Starts non-null to prove that a search without a hit sets the list to null.
  reslist* l = reinterpret_cast<reslist*>(1);
  ASSERT_EQ(read_conf(d.path.c_str(), "xbsa", &l), nullptr);
  EXPECT_EQ(l, nullptr);
  EXPECT_TRUE(std::filesystem::exists(d.path + "/product.res")) << "the file database makes the file";
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // read_conf opens it. Opening also replaces what the first call created.
  std::ofstream(d.path + "/product.res")
      << "type: product information;\nname: other;\nproduct name: O;\n\n"
         "type: product information;\nname: xbsa;\nproduct name: Backup API;\nproduct nickname: BAPI;\n"
         "product release: 7.1;\ncompany: Maker;\ncompany nickname: Mk;\nicon file: x.ico;\n"
         "support phone number: 1;\nsupport FAX number: 2;\nsupport e-mail address: a@b;\ncopyright: c;\n"
         "bitmap width: 16;\nbitmap height: 16;\nbitmap depth: 1;\nbitmap bits: "
      << bits(40, 0) << ";\n\n"
      << "type: product information;\nname: bare;\nproduct name: B;\ncompany: ;\n";
  ASSERT_EQ(read_conf(d.path.c_str(), "xbsa", &l), nullptr);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->next, nullptr);
  struct {
    char* (*fn)(const reslist*);
    const char* want;
  } cases[] = {{product_name, "Backup API"},
               {product_nickname, "BAPI"},
               {product_release, "7.1"},
               {company_name, "Maker"},
               {company_nickname, "Mk"},
               {icon_file_name, "x.ico"},
               {product_support_phone_number, "1"},
               {product_support_fax_number, "2"},
               {product_support_email_address, "a@b"},
               {product_copyright, "c"}};
  for (auto& c : cases) {
    // The accessors return strings that the caller has to free.
    char* v = c.fn(l);
    EXPECT_STREQ(v, c.want);
    free(v);
  }
  int32_t w = 0, h = 0, dp = 0;
  unsigned char* b = product_bitmap(l, &w, &h, &dp);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(w, 16);
  EXPECT_EQ(h, 16);
  EXPECT_EQ(dp, 1);
  // 16 x 16 pixels of one bit are 256 bits, or 32 bytes, so index 31 is the last one.
  EXPECT_EQ(b[31], 31) << "the first 32 of 40 values";
  free(b);
  reslist_free(l);

  ASSERT_EQ(read_conf(d.path.c_str(), "bare", &l), nullptr);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(company_name(l), nullptr) << "an attribute without a value";
  EXPECT_EQ(product_copyright(l), nullptr);
  EXPECT_EQ(product_bitmap(l, &w, &h, &dp), nullptr);
  reslist_free(l);
  ASSERT_EQ(read_conf(d.path.c_str(), nullptr, &l), nullptr);
  int n = 0;
  for (reslist* r = l; r; r = r->next) ++n;
  // Without a name all three records come back: other, xbsa and bare.
  EXPECT_EQ(n, 3);
  reslist_free(l);
  EXPECT_EQ(is_tallmark(), 0);
}

TEST(Product, BitmapValuesAndSizesAreChecked) {
  Dir d;
  std::ofstream(d.path + "/product.res")
      << "type: product information;\nname: hex;\nbitmap width: 8;\nbitmap height: 2;\nbitmap bits: 0x10, 017;\n\n"
         "type: product information;\nname: big;\nbitmap width: 300;\nbitmap height: 1;\nbitmap bits: 256, 1;\n\n"
         "type: product information;\nname: neg;\nbitmap width: 8;\nbitmap height: 1;\nbitmap bits: -1;\n\n"
         "type: product information;\nname: huge;\nbitmap width: 2147483647;\nbitmap height: 2147483647;\n"
         "bitmap bits: 1;\n";
  // Loads the file anew and finds the record by name. hit points into the list, so the bitmap is
  // decoded before the list is freed. A result of "null" means that no bitmap came back.
  auto one = [&](const char* name) {
    reslist* l = nullptr;
    EXPECT_EQ(read_conf(d.path.c_str(), nullptr, &l), nullptr);
    reslist* hit = nullptr;
    for (reslist* r = l; r; r = r->next) {
      const attr* a = attrlist_find(r->attrs, "name");
      if (a && a->values && strcmp(a->values->text, name) == 0) hit = r;
    }
    int32_t w = -1, h = -1, dp = -1;
    unsigned char* b = hit ? product_bitmap(hit, &w, &h, &dp) : nullptr;
    std::string out = b ? std::to_string(b[0]) + "," + std::to_string(b[1]) : "null";
    free(b);
    reslist_free(l);
    return out;
  };
  // Numbers follow the C prefixes: 0x10 is 16 and octal 017 is 15. The 8 x 2 pixels need exactly
  // these two bytes.
  EXPECT_EQ(one("hex"), "16,15");
  // 256 is one more than a byte can hold.
  EXPECT_EQ(one("big"), "null");
  EXPECT_EQ(one("neg"), "null");
  // Width times height is far beyond 32 bits here, so the size must be refused and not wrap to a
  // small one.
  EXPECT_EQ(one("huge"), "null");
}

// Runs prompt in a child with the given input; its output and status.
std::pair<std::string, int> ask(const std::string& input, const char* dflt) {
  int in[2], out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    // If the child kept this write end, its own standard input would never reach the end.
    close(in[1]);
    close(out[0]);
    char answer[64];
    int32_t n = prompt("Continue", answer, dflt);
    printf("\n<%s> %d\n", answer, n);
    // The second question shows where reading goes on after the first answer.
    n = prompt("Again", answer, dflt);
    printf("\n<%s> %d\n", answer, n);
    // _exit does not flush stdio, so the output would be lost without this. A normal exit would
    // run the test program's exit handlers in the child as well.
    fflush(stdout);
    _exit(0);
  }
  close(in[0]);
  // The read loop below ends only when no write end is open any more, the parent's included.
  close(out[1]);
  if (write(in[1], input.data(), input.size()) < 0) ADD_FAILURE();
  // Marks the end of the input for the child.
  close(in[1]);
  std::string text;
  char buf[512];
  ssize_t r;
  while ((r = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(r));
  close(out[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  // -1 stands for a child that did not exit by itself, such as one killed by a signal.
  return {text, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

TEST(Prompt, DefaultsLongLinesAndEndOfInput) {
  auto [out, st] = ask("\nno\r\n", "yes");
  EXPECT_EQ(st, 0);
  // The returned count includes the terminator: "yes" gives 4, and "no" gives 3 once its carriage
  // return and newline are removed.
  EXPECT_NE(out.find("Continue? [yes] \n<yes> 4"), std::string::npos) << out;
  EXPECT_NE(out.find("Again? [yes] \n<no> 3"), std::string::npos) << out;
  std::string longline(100, 'a');
  std::tie(out, st) = ask("\n" + longline + "\nnext\n", nullptr);
  EXPECT_EQ(st, 0);
  // Without a default an empty line repeats the question. The answer of 100 characters is cut to
  // 63, which counts as 64 with the terminator.
  EXPECT_NE(out.find("Continue? Continue? \n<" + std::string(63, 'a') + "> 64"), std::string::npos) << out;
  EXPECT_NE(out.find("<next> 5"), std::string::npos) << "the rest of the long line was not discarded: " << out;
  std::tie(out, st) = ask("", nullptr);
  // At the end of the input the process exits with 1 inside prompt, so the child's own _exit(0) is
  // not reached.
  EXPECT_EQ(st, 1);
  EXPECT_NE(out.find("\nExiting.\n"), std::string::npos) << out;
}

}  // namespace
