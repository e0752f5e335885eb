// Frame of the small administration tools: option words, usage, the
// server's resource database, the command runner and the merge of
// continued save-set chains.
#pragma once

#include <cbx/mmdbclnt.h>
#include <qev/resdb.h>
#include <stdint.h>
#include <stdio.h>

#include <initializer_list>
#include <string>
#include <vector>

// Kinds of option.
enum { TOOL_FLAG = 0, TOOL_VALUE = 1, TOOL_LIST = 2 };

struct tool_option {
  const char* name;
  int kind;
  int min_len;  // shortest abbreviation that selects it (0: any)
  bool whole;   // must be spelled out whole
};

// What the scan found: how often each option was given and its values.
struct tool_args {
  std::vector<int> counts;
  std::vector<std::string> values;
  std::vector<std::vector<std::string>> lists;
  bool given(int i) const { return counts[i] > 0; }
};

// Scans argv[1..] with the tool's options; refused[i] holds the bits of the
// options whose earlier presence refuses option i. 0, or -1 for the usage.
int tool_scan(int argc, char** argv, const tool_option* opts, int n, const uint32_t* refused, tool_args* out);

// Index of the option a word (without its dash) selects, or -1.
int tool_match(const char* word, const tool_option* opts, int n);

struct tool_usage_def {
  int usage_no;
  int options_no;
  int first_line_no;
  const char* const* lines;
  int nlines;
};

// The usage on standard error and exit status -1.
[[noreturn]] void tool_usage(const tool_usage_def& u);
// Writes the usage (to standard output for --help).
void tool_print_usage(FILE* fp, const tool_usage_def& u, bool help, const char* name);

// Start-up of every tool: vdinit, setMyname, the test delay setting and
// the --help / --version answers (which end the program).
void tool_start(int argc, char** argv, const char* name, const tool_usage_def& u);

// The -server value, else the local host. A name of more than 67
// characters: a message and false.
bool tool_server_name(const tool_args& a, int server_opt, std::string* out);

// The application credential: 32 hexadecimal digits in GUID form from the
// file named by CBX_TOOL_CREDENTIAL_FILE, else res/toolcred of the
// installation (owner-only). Fills key; 0, or -1 when none is configured.
int tool_credential(unsigned char key[32]);
// Parses a GUID text "{8-4-4-4-12}" into the 32 digits; 0 or -1.
int tool_parse_guid(const char* text, size_t len, unsigned char key[32]);

// vrdn_authinit with the credential, then the server's database; NULL after
// printing the error.
resdb* tool_connect(const std::string& server);
// A query of one type (and name when given) asking for the wanted
// attributes; 0 with *out (maybe NULL), -1 after printing the error.
int tool_query(resdb* db, const char* type, const char* name, const std::vector<const char*>& wanted, reslist** out);
void tool_close(resdb* db);
// The one resource of a type (and name) with its typed attributes
// (info_get, resinfo_get); 0, or -1 after the message ("Cannot find info").
int tool_typed_resource(resdb* db, const char* type, const char* name, const std::vector<const char*>& wanted,
                        reslist** res, struct resinfo** typed);
// The server resource with its administrator list (*list, inside *typed);
// 0, or -1 after the message ("Cannot find info", "attribute not found").
int tool_admin_list(resdb* db, reslist** res, struct resinfo** typed, const val** list);
// Changes the server's administrator list: edit gets a copy of the list and
// answers false (after its message) to leave it; else the resource is
// updated. 0, or -1.
int tool_edit_admins(const std::string& server, bool (*edit)(vallist* list, const char* name), const char* name);
// Writes the resource back (update); 0, or -1 after printing the error.
int tool_update(resdb* db, reslist* res);
// Installs the test setting CBX_TOOL_DELAY_MS (the longest a documented
// wait really sleeps) when it is set.
void tool_test_delays();
// The command pieces "-s server" when a non-empty -server value was given.
void tool_server_piece(const tool_args& a, int server_opt, std::vector<std::string>* argv);
// Sets an attribute's values where it stands in the list (a list from a
// peer need not be in name order), else adds it.
void tool_set(attrlist* list, const char* name, const char* text);
void tool_setlist(attrlist* list, const char* name, const val* values);
// The first value of an attribute, or NULL.
const char* tool_attr(const attr* list, const char* name);
// Bits of option indexes, for the tables of refused combinations.
constexpr uint32_t tool_bits(std::initializer_list<int> opts) {
  uint32_t b = 0;
  for (int o : opts) b |= 1u << o;
  return b;
}

// A value from a database that would read as an option of the child.
bool tool_refuse_dash(const char* what, const char* value);

extern "C" {
// Runs argv (NULL-terminated) as a child and waits for it; its exit code,
// or -1.
int32_t run_command(char** argv);
// Save sets of the ids with every chain of continued save sets merged into
// one record; NULL when nothing could be fetched.
ss_lst* merge_ss_chains(u_int count, ssid_t* ids, int32_t clones);
}
int32_t run_argv(const std::vector<std::string>& argv);

// Where merge_ss_chains fetches from (replaceable by tests).
struct tool_ss_source {
  ss_lst* (*ids)(u_int count, ssid_t* ids, int32_t vols);
  ss_t* (*id)(ssid_t ssid, int32_t vols);
  ss_t* (*prev)(ssid_t ssid);
};
extern tool_ss_source tool_ss_fetch;

// A volume may be relabelled or removed without -force: not manual, and
// every merged save set recyclable (a volume without save sets is).
bool tool_volume_safe(const vol_t* vol);

void tool_free_ss_lst(ss_lst* l);
void tool_free_vol_lst(vol_lst* l);
void tool_free_ss(ss_t* s);
void tool_free_vol(vol_t* v);

// Flags of save sets and volumes.
enum : uint32_t {
  SSF_INCOMPLETE = 0x10000,
  SSF_KB = 0x400000,
  SSF_CONTINUED = 0x800000,
  SSF_RECYCLABLE = 0x1000,
  VOLF_MANUAL = 0x200,
};
