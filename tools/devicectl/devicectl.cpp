// devicectl: labels, mounts, unmounts or detects the volume in a backup
// device by running cbxmm; before labelling it checks that the volume now
// in the device holds nothing still needed.
#include <hostbase/output.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "toolframe.h"

namespace {

// Index into kOpts, kRefused and the vectors of A. LABEL to DETECT also serve as the action given
// to media_command.
enum { LABEL, MOUNT, UNMOUNT, DETECT, POOL, VOLUME, FORCE, READ_ONLY, SERVER, NOPT };

const tool_option kOpts[NOPT] = {
    {"label", TOOL_VALUE, 0, false}, {"mount", TOOL_VALUE, 0, false},  {"unmount", TOOL_VALUE, 0, false},
    {"detect", TOOL_VALUE, 0, false}, {"pool", TOOL_VALUE, 0, false},   {"volume", TOOL_VALUE, 0, false},
    {"force", TOOL_FLAG, 0, false},   {"read_only", TOOL_FLAG, 0, false}, {"server", TOOL_VALUE, 0, false}};

// In the rows of POOL, VOLUME and FORCE the action -label is absent, since these three only modify
// labelling; -read_only likewise leaves out -mount, the action it belongs to.
const uint32_t kRefused[NOPT] = {
    tool_bits({MOUNT, UNMOUNT, READ_ONLY, LABEL}),
    tool_bits({LABEL, MOUNT, UNMOUNT, VOLUME, POOL, FORCE}),
    tool_bits({MOUNT, LABEL, UNMOUNT, READ_ONLY, VOLUME, POOL, FORCE}),
    tool_bits({MOUNT, LABEL, UNMOUNT, DETECT, READ_ONLY, VOLUME, POOL, FORCE}),
    tool_bits({MOUNT, READ_ONLY, UNMOUNT, POOL}),
    tool_bits({MOUNT, READ_ONLY, UNMOUNT, VOLUME}),
    tool_bits({MOUNT, READ_ONLY, UNMOUNT, FORCE}),
    tool_bits({LABEL, POOL, VOLUME, FORCE, UNMOUNT, READ_ONLY}),
    tool_bits({SERVER}),
};

const char* const kLines[] = {
    "\t -label device \t[  -volume name ] \t[  -pool pool ] \t[  -force ] \t[  -server name ]]\n",
    "\t -mount device \t[  -read_only ] \t[  -server name ]\n",
    "\t -unmount device \t[  -server name ]\n",
    "\t -detect device \t[  -server name ]\n",
};
const tool_usage_def kUsage = {18, 19, 20, kLines, 4};

tool_args A;
// Set from the device's resource by label_device and detect_device before they build a command;
// media_command reads it to choose between two forms of the same action.
bool mounted = false;
// Set by label_device when -volume repeats the name the volume already has; media_command then
// passes -R in place of the name.
bool relabel_same = false;

// The command line of cbxmm for the action, one argument per value.
std::vector<std::string> media_command(int action, const std::string& device, const std::string& pool,
                                       const std::string& volume) {
  std::vector<std::string> v{"cbxmm"};
  // Without -server no -s is passed, even where this tool itself has connected to the local host
  // by default.
  auto server = [&] {
    if (A.given(SERVER) && !A.values[SERVER].empty()) v.insert(v.end(), {"-s", A.values[SERVER]});
  };
  auto dev = [&] {
    if (!device.empty()) v.insert(v.end(), {"-f", device});
  };
  switch (action) {
    case LABEL:
      v.push_back("-l");
      server();
      dev();
      // Labelling volume v in pool p on device d gives -l -f d -y -b p v; with a volume mounted -y
      // becomes -my, and with an unchanged name v becomes -R.
      v.push_back(mounted ? "-my" : "-y");
      if (!pool.empty()) v.insert(v.end(), {"-b", pool});
      if (!volume.empty()) v.push_back(relabel_same ? "-R" : volume);
      break;
    case MOUNT:
      v.push_back("-m");
      server();
      dev();
      if (A.given(READ_ONLY)) v.push_back("-r");
      break;
    case UNMOUNT:
      v.push_back("-u");
      server();
      dev();
      break;
    case DETECT:
      v.push_back(mounted ? "-C" : "-p");
      server();
      dev();
      break;
  }
  return v;
}

// The pool and volume may come from the database and not from the command line, where tool_scan
// already refuses a value with a leading dash. The test therefore stands here, after the defaults
// are filled in, so that cbxmm does not take a name for an option.
int32_t run_label(const std::string& device, const std::string& pool, const std::string& volume) {
  if (tool_refuse_dash("pool", pool.c_str()) || tool_refuse_dash("volume", volume.c_str())) return -1;
  return run_argv(media_command(LABEL, device, pool, volume));
}

// Fills in the pool and volume left out on the command line from what the device now holds, then
// labels only if that volume passes tool_volume_safe or -force is given. Strings from tool_attr
// and from the volume records are borrowed, so they are used or copied before the records are
// freed.
int32_t label_device(const std::string& device, std::string pool, std::string volume, const std::string& server) {
  mounted = false;
  resdb* db = tool_connect(server);
  if (!db) return -1;
  reslist* devs = nullptr;
  if (tool_query(db, "CBX device", device.c_str(), {"volume name", "volume label", "volume pool", "volume id"},
                 &devs) != 0) {
    tool_close(db);
    return -1;
  }
  // With no resource for the device there is no current volume to look up, so the values go on as
  // given.
  if (!devs) {
    tool_close(db);
    return run_label(device, pool, volume);
  }
  const char* vname = tool_attr(devs->attrs, "volume name");
  const char* vlabel = tool_attr(devs->attrs, "volume label");
  const char* vpool = tool_attr(devs->attrs, "volume pool");
  const char* vid = tool_attr(devs->attrs, "volume id");
  if (vname && *vname) mounted = true;
  mmdb_control(1, 1, 0);
  mmdb_server(server.c_str());
  vol_lst* byname = nullptr;
  vol_t* byid = nullptr;
  const vol_t* found = nullptr;
  const bool has_label = vlabel && *vlabel, has_id = vid && *vid;
  // The label is tried first; the volume id serves when there is no label or the label finds no
  // record. found only borrows from byname or byid, which stay the owners.
  if (has_label) {
    byname = fetchvol_name(vlabel, 1);
    if (byname && byname->vol) found = byname->vol;
  }
  if (!found && has_id) {
    byid = fetchvol_id(static_cast<volid_t>(strtoul(vid, nullptr, 10)), 1);
    found = byid;
  }
  // A device with neither label nor id offers no defaults, so both -volume and -pool must be
  // given. The clean-up comes first because tool_usage exits.
  if (!has_label && !has_id) {
    reslist_free(devs);
    tool_close(db);
    mmdb_server(nullptr);
    if (A.given(VOLUME) && A.given(POOL)) return run_label(device, pool, volume);
    if (!A.given(VOLUME) && !A.given(POOL))
      printinfo("volume and pool not specified\n");
    else if (A.given(POOL))
      printinfo("volume not specified\n");
    else
      printinfo("pool not specified\n");
    tool_usage(kUsage);
  }
  const char* current = has_label ? vlabel : (found ? found->name : nullptr);
  // A given name is compared with the label and with the name in the volume's record, ignoring
  // case. Without -volume the present name is passed as the new one, and relabel_same stays false.
  if (A.given(VOLUME)) {
    if ((has_label && strcasecmp(volume.c_str(), vlabel) == 0) ||
        (found && found->name && strcasecmp(volume.c_str(), found->name) == 0))
      relabel_same = true;
  } else if (current) {
    volume = current;
  }
  // A volume whose record was not found counts as still needed and takes -force to label. The
  // result is kept in a bool because found is no longer valid after the frees below.
  const bool safe = found && tool_volume_safe(found);
  if (!A.given(POOL) && vpool && *vpool) pool = vpool;
  tool_free_vol_lst(byname);
  tool_free_vol(byid);
  reslist_free(devs);
  tool_close(db);
  // Undoes the server choice made before the lookups; the other way out after that choice does the
  // same.
  mmdb_server(nullptr);
  if (safe || A.given(FORCE)) return run_label(device, pool, volume);
  printinfo("force option not specified\n");
  tool_usage(kUsage);
}

// Unlike labelling, this fails when the device has no resource, since mounted decides whether
// cbxmm gets -C or -p.
int32_t detect_device(const std::string& device, const std::string& server) {
  mounted = false;
  resdb* db = tool_connect(server);
  if (!db) return -1;
  reslist* devs = nullptr;
  if (tool_query(db, "CBX device", device.c_str(), {"volume name"}, &devs) != 0 || !devs) {
    tool_close(db);
    return -1;
  }
  const char* vname = tool_attr(devs->attrs, "volume name");
  // Reduced to a bool before devs is freed, as vname points into it.
  mounted = vname && *vname;
  reslist_free(devs);
  tool_close(db);
  return run_argv(media_command(DETECT, device, "", ""));
}

}  // namespace

extern "C" int devicectl(int argc, char** argv) {
  tool_start(argc, argv, "devicectl", kUsage);
  if (tool_scan(argc, argv, kOpts, NOPT, kRefused, &A) != 0) tool_usage(kUsage);
  std::string server;
  // Only these two actions query the resource database and need a server name; mounting and
  // unmounting just hand -s on to cbxmm.
  if (A.given(LABEL) || A.given(DETECT)) {
    if (!tool_server_name(A, SERVER, &server)) return -1;
  }
  if (A.given(LABEL)) return label_device(A.values[LABEL], A.values[POOL], A.values[VOLUME], server);
  if (A.given(MOUNT)) return run_argv(media_command(MOUNT, A.values[MOUNT], "", ""));
  if (A.given(UNMOUNT)) return run_argv(media_command(UNMOUNT, A.values[UNMOUNT], "", ""));
  if (A.given(DETECT)) return detect_device(A.values[DETECT], server);
  tool_usage(kUsage);
}

int main(int argc, char** argv) { return devicectl(argc, argv); }
