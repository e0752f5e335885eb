// The exported descriptor initialisers and the layout of the caller's records.
#include <stddef.h>

#include "cbbsa.h"

// The caller's records: pointer-free ones have the interface's exact layout.
static_assert(sizeof(BSA_UInt64) == 8);
// Nine fields of 4 bytes. A platform struct tm may carry more, so the two types cannot simply be
// cast into each other.
static_assert(sizeof(BSA_Tm) == 36);
static_assert(sizeof(ApiVersion) == 6);
static_assert(sizeof(ObjectOwner) == 128 && offsetof(ObjectOwner, appObjectOwner) == 64);
static_assert(sizeof(ObjectName) == 2048 && offsetof(ObjectName, pathName) == 1024);
static_assert(sizeof(CopyType) == 4 && sizeof(ObjectType) == 4 && sizeof(ObjectStatus) == 4 && sizeof(Vote) == 4);
// The version takes the first 4 bytes. The next offsets follow by adding sizes: 4 + 128 = 132 for
// the name, + 2048 = 2180 for the time, + 36 = 2216 for the copy type.
static_assert(offsetof(ObjectDescriptor, objectOwner) == 4);
static_assert(offsetof(ObjectDescriptor, objectName) == 132);
static_assert(offsetof(ObjectDescriptor, createTime) == 2180);
static_assert(offsetof(ObjectDescriptor, copyType) == 2216);
static_assert(offsetof(ObjectDescriptor, copyId) == 2220);
static_assert(offsetof(ObjectDescriptor, restoreOrder) == 2228);
static_assert(offsetof(ObjectDescriptor, lGName) == 2236);
// lGName takes 31 bytes, which puts this field on an odd offset; objectSize is back on a multiple
// of 4 at 2300.
static_assert(offsetof(ObjectDescriptor, copyGpName) == 2267);
static_assert(offsetof(ObjectDescriptor, objectSize) == 2300);
static_assert(offsetof(ObjectDescriptor, resourceType) == 2308);
static_assert(offsetof(ObjectDescriptor, objectType) == 2340);
static_assert(offsetof(ObjectDescriptor, objectStatus) == 2344);
static_assert(offsetof(ObjectDescriptor, reserved) == 2348);
static_assert(offsetof(ObjectDescriptor, description) == 2352);
static_assert(offsetof(ObjectDescriptor, objectInfo) == 2608);
static_assert(sizeof(ObjectDescriptor) == 3120);
// There is no version in front, so the name starts 4 bytes earlier than in ObjectDescriptor.
static_assert(offsetof(QueryDescriptor, objectName) == 128);
static_assert(offsetof(QueryDescriptor, createTimeLB) == 2176);
// The last of four consecutive times: 2176 + 3 * 36 = 2284, and the copy type follows at 2320.
static_assert(offsetof(QueryDescriptor, expireTimeUB) == 2284);
static_assert(offsetof(QueryDescriptor, copyType) == 2320);
static_assert(offsetof(QueryDescriptor, lGName) == 2324);
static_assert(offsetof(QueryDescriptor, copyGpName) == 2355);
static_assert(offsetof(QueryDescriptor, resourceType) == 2386);
static_assert(offsetof(QueryDescriptor, objectType) == 2420);
static_assert(offsetof(QueryDescriptor, objectStatus) == 2424);
static_assert(offsetof(QueryDescriptor, description) == 2428);
static_assert(sizeof(QueryDescriptor) == 2684);
// DataBlock holds a native pointer after its two 16-bit words.
static_assert(offsetof(DataBlock, numBytes) == 2 && offsetof(DataBlock, bufferPtr) == sizeof(void*));

int32_t _cbbsa_init_objectdescriptor(ObjectDescriptor* d) {
  if (!d) return CBBSA_RC_BAD_PARAMETER;
  // Discards whatever the caller had stored. Zero means empty strings and a time not given, both
  // of which the checks accept, but it is outside the range of the three enumerations, so those
  // are set below.
  memset(d, 0, sizeof *d);
  d->version = 1;
  d->copyType = BSACopyType_ANY;
  d->objectType = BSAObjectType_ANY;
  d->objectStatus = BSAObjectStatus_ANY;
  return 0;
}

// As for the object descriptor, but without a version. All four time bounds start as not given.
int32_t _cbbsa_init_querydescriptor(QueryDescriptor* q) {
  if (!q) return CBBSA_RC_BAD_PARAMETER;
  memset(q, 0, sizeof *q);
  q->copyType = BSACopyType_ANY;
  q->objectType = BSAObjectType_ANY;
  q->objectStatus = BSAObjectStatus_ANY;
  return 0;
}
