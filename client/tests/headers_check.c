/* The public headers of libcbx compile on their own in C. */
#include "cbx/asdf.h"
#include "cbx/bucket.h"
#include "cbx/cbxstate.h"
#include "cbx/children.h"
#include "cbx/rmclnt.h"
#include "cbx/rmproto.h"
#include "cbx/svcdb.h"
#include "cbx/resutil.h"
#include "cbx/pools.h"
#include "cbx/product.h"
#include "cbx/i18n.h"
#include "cbx/volchoice.h"
#include "cbx/idxpath.h"
#include "cbx/fileattr.h"
#include "cbx/mmdbproto.h"
#include "cbx/fxproto.h"
#include "cbx/fxclnt.h"
#include "cbx/idxns.h"
#include "cbx/ssbook.h"
#include "cbx/session.h"
#include "cbx/recover.h"
#include "cbx/authn.h"
#include "cbx/immediate.h"
#include "cbx/mmclnt.h"
#include "cbx/mmconv.h"
#include "cbx/mmdbclnt.h"
#include "cbx/mmproto.h"
#include "cbx/paths.h"
#include "cbx/saveproto.h"
#include "cbx/timeconv.h"
#include "cbx/savefile.h"
#include "cbx/util.h"
#include "cbx/xdrutil.h"

/* Wire records of fixed layout. */
typedef char check_asdf_hdr[sizeof(asdf_hdr) == 8 ? 1 : -1];
/* The array length is 1 when the size matches and -1 when it doesn't. C rejects a negative length,
   so a mismatch stops the compile and nothing has to run. */
typedef char check_ichunk[sizeof(ichunk_t) == 16 ? 1 : -1];
typedef char check_info[sizeof(ichunk_info_t) == 172 ? 1 : -1];
typedef char check_dosfattr[sizeof(dosfattr) == 12 ? 1 : -1];
/* sizeof counts padding too, so a widened member or a new gap between members is caught. Two
   members of equal size trading places are not, since the total stays the same. */
typedef char check_ssfrag[sizeof(ssfrag_t) == 24 ? 1 : -1];
typedef char check_copyid[sizeof(cbbsa_copyid_t) == 8 ? 1 : -1];
typedef char check_ssreq[sizeof(ssreq) == 16 ? 1 : -1];
typedef char check_clist[sizeof(clist_t) == 12 ? 1 : -1];
