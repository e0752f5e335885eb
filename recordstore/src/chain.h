// Check and repair of a data file's page chain against its file entry.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal.h"

namespace kesp {

// Where the check reads pages from.
class ChainPages {
 public:
  virtual ~ChainPages() = default;
  virtual bool allocated(int32_t page) = 0;
  virtual int32_t bits() = 0;                       // pages the page bitmap covers
  virtual int32_t next_allocated(int32_t from) = 0;  // -1 when none
  virtual int32_t read(int32_t page, char* buf) = 0;  // 8192 bytes; 0 or an error
};

struct ChainFix {
  int32_t page, field, value;  // field: kOffPrev or kOffNext
};

struct ChainCheck {
  std::vector<int32_t> chain;    // the chain as it is to be, in order
  std::vector<ChainFix> fixes;   // links that make it so
  std::vector<int32_t> orphans;  // allocated pages outside it
  int32_t first = -1, last = -1, pages = 0, records = 0;  // what the entry is to hold
  std::string damage;  // the first disagreement found, "" when none
};

void check_chain(ChainPages& src, const kesp_file_entry& e, ChainCheck* out);

// The pages of a stored file that is not open, from its page-bitmap and
// segment files (through their link files).
class DiskPages : public ChainPages {
 public:
  DiskPages(const char* base, const uint32_t* segmap, int32_t pps);
  ~DiskPages() override;
  bool ok() const { return ok_; }
  bool allocated(int32_t page) override;
  int32_t bits() override { return int32_t(nbits_); }
  int32_t next_allocated(int32_t from) override;
  int32_t read(int32_t page, char* buf) override;

 private:
  std::string base_;
  uint32_t segmap_[16];
  int32_t pps_;
  int64_t nbits_ = 0;
  bool ok_ = false;
  std::vector<unsigned char> bitmap_;
  std::map<uint32_t, int> fds_;
};

// The pages of an open file, read from disk past the buffer pool.
class OpenPages : public ChainPages {
 public:
  explicit OpenPages(int32_t ofn) : ofn_(ofn) {}
  bool allocated(int32_t page) override;
  int32_t bits() override;
  int32_t next_allocated(int32_t from) override;
  int32_t read(int32_t page, char* buf) override;

 private:
  int32_t ofn_;
};

// Writes the check's link changes, then the entry and header, then releases
// the pages outside the chain. The file must be open for writing.
int32_t apply_chain_fixes(int32_t ofn, const ChainCheck& c);

}  // namespace kesp
