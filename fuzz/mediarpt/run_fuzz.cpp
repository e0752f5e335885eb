// mediarpt's filters, row expansion, sorting and line formatting over a
// volume and a save-set list decoded from the input with the XDR codecs.
#include <rpc/rpc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "mediarpt.h"

// Picks a query, a report layout and a sort order from the first two bytes, decodes a volume and a
// save-set list from the rest, and sends them through filtering, row expansion and printing. Query
// and report are parsed into the shared Rpt before any of that runs, so mediarpt_reset brackets
// each input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  if (size < 2) return 0;
  static const char* const queries[] = {"", "client=a, name=b", "mediafile>2, volid=3", "!incomplete, level<incr",
                                        "annotation=x.*y, first<100"};
  static const char* const reports[] = {
      "volume, client, savetime, sumsize, space(2), level(6), space(2), name",
      "volume, client, savetime(17), space, fragsize, space(2), level(6), space(2), name, newline, nsavetime, "
      "ssid, first, last, mediafile, mediarec, volid, totalsize, fragflags",
      "state, volume, written, %used, read, space, volexp, mounts(5), space(2), capacity, attrs, sumflags",
      "annotation, clonetime, clflags, ssflags, copies, pssid, ssexp, ssaccess, mediamark"};
  mediarpt_reset();
  parse_query(queries[data[0] % 5]);
  parse_report(reports[data[1] % 4]);
  end_report_with_newline();
  // Byte 0 serves twice: 0x12 is 18, so 18 % 5 picks query 3, and its bit 4 is set, so the order
  // is "mocntlR".
  Rpt.order = strdup((data[0] >> 4) & 1 ? "mocntlR" : "celmnot");
  XDR x;
  xdrmem_create(&x, reinterpret_cast<caddr_t>(const_cast<uint8_t*>(data + 2)), static_cast<u_int>(size - 2),
                XDR_DECODE);
  vol_t* vol = static_cast<vol_t*>(calloc(1, sizeof(vol_t)));
  ss_lst head;
  memset(&head, 0, sizeof head);
  // Both decoders read one stream, so the list starts where the volume ended; a failed decode or
  // an empty list goes straight to the cleanup.
  if (xdr_vol_t(&x, vol) && xdr_ss_lst(&x, &head) && head.ss) {
    // Give the list a head node of its own, as the client's lists have.
    ss_lst* list = static_cast<ss_lst*>(calloc(1, sizeof(ss_lst)));
    *list = head;
    // The nodes now belong to list; without this the xdr_free of head below would release them a
    // second time.
    memset(&head, 0, sizeof head);
    int fragtest = 0;
    filter_savesets(vol, &list, Rpt.query, 1, &fragtest);
    int count = 0;
    rptrow_t* rows = expand_rows(vol, list, &count, 1);
    print_header();
    for (rptrow_t* r = rows; r; r = r->next) print_line(r->vol, r->ss, r->clone, r->frag, 0);
    for (ss_lst* n = list; n; n = n->next) {
      print_line(vol, n->ss, nullptr, nullptr, 1);
      compare_savesets(n->ss, list->ss);
    }
    print_line(vol, nullptr, nullptr, nullptr, 0);
    free_rows(rows);
    while (list) {
      ss_lst* nx = list->next;
      if (list->ss) {
        // xdr_free releases what the save set points to, not the struct itself, hence the free
        // after it.
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_ss_t), reinterpret_cast<char*>(list->ss));
        free(list->ss);
      }
      free(list);
      list = nx;
    }
  }
  // After a failed decode this releases whatever part of the list was built.
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_ss_lst), reinterpret_cast<char*>(&head));
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_vol_t), reinterpret_cast<char*>(vol));
  free(vol);
  xdr_destroy(&x);
  mediarpt_reset();
  return 0;
}
