// What a session knows of its client and of the installed product: the
// client attributes sent with each save session, and the product
// information of the installation's product.res file.
#include <arpa/inet.h>
#include <stdlib.h>

#include <string>

#include "callnet/rpcstate.h"
#include "cbbsa.h"
#include "cbx/paths.h"
#include "cbx/product.h"
#include "hostbase/catalog.h"
#include "hostbase/killevent.h"
#include "hostbase/paths.h"
#include "hostbase/sysdesc.h"
#include "qev/resource.h"
#include "qev/restext.h"

namespace {

// Serves as the "version" client attribute and stands in for the release and the name when the
// product information gives none.
const char* const PRODUCT_VERSION = "1.00.TB1.122";
}  // namespace

int32_t _cbbsa_get_client_attributes(BSA_Handle h, cbbsa_options_t* rec) {
  return cbbsa::framed(h, ID__cbbsa_get_client_attributes, rec, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_cbbsa_options_t(h, rec)) return rc;
    attrlist_set(&rec->client_attributes, "version", PRODUCT_VERSION);
    if (const sysdesc_t* d = sysdesc()) {
      const std::pair<const char*, const char*> texts[] = {
          {"arch", d->arch}, {"kernel arch", d->karch}, {"CPU type", d->cputype},
          {"machine type", d->machtype}, {"OS", d->os}};
      // A missing text is left out, not sent as an empty attribute.
      for (const auto& [name, value] : texts)
        if (value) attrlist_set(&rec->client_attributes, name, value);
      // A negative count means unknown and is left out, while 0 is sent. For the megabytes used
      // below, it is 0 that is left out.
      if (d->nprocs >= 0) attrlist_set(&rec->client_attributes, "CPUs", std::to_string(d->nprocs).c_str());
      if (d->ndisks >= 0) attrlist_set(&rec->client_attributes, "disks", std::to_string(d->ndisks).c_str());
      if (d->mbused != 0) attrlist_set(&rec->client_attributes, "MB used", std::to_string(d->mbused).c_str());
    }
    // The host's IPv4 addresses without the loopback one.
    cn_myaddrs cur{};
    const int32_t n = get_myaddrs(&cur);
    vallist addrs = nullptr;
    for (int32_t i = 0; i < n && cur.first; ++i) {
      const cn_addrent& e = cur.first[i];
      if (e.family != AF_INET) continue;
      in_addr a{};
      // The IPv4 address lies behind the two port bytes. It is copied because that position need
      // not be aligned for an in_addr.
      memcpy(&a, e.data + 2, 4);
      if (a.s_addr == htonl(INADDR_LOOPBACK)) continue;
      char text[INET_ADDRSTRLEN] = {};
      if (!inet_ntop(AF_INET, &a, text, sizeof text)) continue;
      vallist_add(&addrs, text);
      const std::string line = std::string("IP address: ") + text;
      _cbbsa_message(h, CBBSA_INFORMATION, CBBSA_LONG, line.c_str());
    }
    if (addrs) {
      attrlist_setlist(&rec->client_attributes, "IP address", addrs);
      vallist_free(addrs);
    }
    return 0;
  });
}

int32_t _cbbsa_read_resource_file(BSA_Handle h, cbbsa_options_t* rec) {
  return cbbsa::framed(h, ID__cbbsa_read_resource_file, rec, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_cbbsa_options_t(h, rec)) return rc;
    // The old list goes before the read, and the null pointer ensures that a failed read leaves no
    // stale information.
    reslist_free(rec->product_info);
    rec->product_info = nullptr;
    char* release = nullptr;
    char* name = nullptr;
    // A null result means success here, but the list is tested too before it is used.
    if (read_conf(nullptr, "xbsa", &rec->product_info) == nullptr && rec->product_info) {
      release = product_release(rec->product_info);
      name = product_name(rec->product_info);
    }
    free(rec->product_release);
    free(rec->product_name);
    // The record frees both texts on the next call, so the fallback has to be a heap copy, not the
    // constant itself.
    rec->product_release = release ? release : strdup(PRODUCT_VERSION);
    rec->product_name = name ? name : strdup(PRODUCT_VERSION);
    debug_check("xbsa");
    return 0;
  });
}
