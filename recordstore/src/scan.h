// The scan table (scans are in scan.cpp).
#pragma once

#include <vector>

#include "internal.h"

namespace kesp {

void scan_table_init();
void scan_table_free();
// Closes every scan of an open file.
int32_t scans_close_file(int32_t ofn);
// The data record's rid at a scan's position; -505 when the scan is not
// open on ofn, -509 at no position.
int32_t scan_data_rid(int32_t scanid, int32_t ofn, RID* out);

// The transaction table (trans.cpp); freeing it aborts open transactions.
void trans_table_init();
void trans_table_free();
int32_t trans_recover(int32_t ofn);
// At a writable mount: the lists that processes left open when they ended
// (unclean[entry]) are rolled back or applied.
void trans_mount_recover(int32_t vol, const std::vector<char>& unclean);

}  // namespace kesp
