// Address texts of the transport drivers: TCP (numeric hosts and ports
// only, so that no lookup leaves the machine), OSI, named pipes, the
// dynamic listener's address, the server lookup's raw address entries and
// the OSI system address form.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "sqlrt/asf_drv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, std::strlen(text.c_str()));
  asfctx_t ctx{};
  asf_addrarea_t area{};
  asf_drvblk_t blk{};
  blk.flags = size && (data[0] & 1) ? ASF_BLK_LISTEN : 0;
  bool numeric = true;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '|' || c == '*' || c == 's' || c == 'o' ||
          c == 'c' || c == 't' || c == 'p'))
      numeric = false;
  if (numeric && text.find_first_of("socpt") > text.rfind('|')) tcp_addr_parse(text.c_str(), &area, &ctx, &blk);
  osi_addr_parse(text.c_str(), &area, &ctx, &blk);
  if (nmp_addr_parse(text.c_str(), &area, &ctx, &blk) == 0) {
    char name[NMP_NAME_MAX];
    nmp_pipe_name(&area, name, sizeof name);
  }
  char n1[64], n2[64];
  asf_split_listener_addr(text.c_str(), n1, sizeof n1, n2, sizeof n2);
  asf_srvlist_t* list = nullptr;
  if (asf_addr_srvlist(&ctx, text.c_str(), &list) == 0) asf_free_srvlist(list);
  unsigned char sys[72] = {};
  std::memcpy(sys, data, size < 72 ? size : 72);
  osi_sys_to_addr(sys, &area);
  return 0;
}
