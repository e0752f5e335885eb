// Leftovers of processes that ended in the middle of their work: removed by
// a writable mount, reported by kesp_volck (leftovers.cpp).
#pragma once

#include <string>
#include <vector>

#include "internal.h"

namespace kesp {

// Writable mount, before transactions are finished: removes the scratch
// files (they live only while the call or scan that made them runs), and
// indexes and lists whose files are gone (their removal was interrupted).
void mount_remove_scratch(int32_t vol);
// Writable mount, after the indexes were built again: removes index files
// that no directory names and files of the volume directory that belong
// to no stored file.
void mount_remove_leftovers(int32_t vol);

// What kesp_volck finds in a header read from disk (without mounting).
std::vector<std::string> volck_header_findings(const char* path, const VolHdr* h);
// What kesp_volck finds through a mount: index directories against index
// files, and every index against its data file's records.
std::vector<std::string> volck_index_findings(int32_t vol);

}  // namespace kesp
