// libbackapi: the X/Open Backup Services API (XBSA, issue 1, version 0,
// level 1) as seen by the calling backup tool. The records below are the
// caller's binary interface: field order and widths are fixed (a "long" of
// the interface is 32 bits); only pointers take the native width.
#pragma once

#include <stdint.h>

#define BSA_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Session handle: the address of the session record that BSAInit made.
typedef intptr_t BSA_Handle;

// A 64-bit number as two 32-bit words, the high word first.
typedef struct BSA_UInt64 {
  uint32_t high;
  uint32_t low;
} BSA_UInt64;
typedef BSA_UInt64 CopyId;
typedef BSA_UInt64 RestoreOrder;
typedef BSA_UInt64 ObjectSize;

// The interface's time record: nine 32-bit fields in the order of the C
// library's struct tm (which on this platform has two more fields).
typedef struct BSA_Tm {
  int32_t tm_sec;
  int32_t tm_min;
  int32_t tm_hour;
  int32_t tm_mday;
  int32_t tm_mon;
  int32_t tm_year;
  int32_t tm_wday;
  int32_t tm_yday;
  int32_t tm_isdst;
} BSA_Tm;

typedef struct ApiVersion {
  uint16_t issue;
  uint16_t version;
  uint16_t level;
} ApiVersion;

typedef struct DataBlock {
  uint16_t bufferLen;
  uint16_t numBytes;
  void* bufferPtr;
} DataBlock;

#define BSA_MAX_OBJECTOWNER 64
#define BSA_MAX_OBJECTSPACENAME 1024
#define BSA_MAX_PATHNAME 1024
#define BSA_MAX_LGNAME 31
#define BSA_MAX_COPYGPNAME 31
#define BSA_MAX_RESOURCETYPE 31
#define BSA_MAX_DESCRIPTION 256
#define BSA_MAX_OBJECTINFO 512
#define BSA_MAX_SECURITYTOKEN 64

typedef struct ObjectOwner {
  char bsaObjectOwner[BSA_MAX_OBJECTOWNER];
  char appObjectOwner[BSA_MAX_OBJECTOWNER];
} ObjectOwner;

typedef struct ObjectName {
  char objectSpaceName[BSA_MAX_OBJECTSPACENAME];
  char pathName[BSA_MAX_PATHNAME];
} ObjectName;

// Enumerations are 32 bits; in C++ every 32-bit value a caller passes is a
// value of the type, so the checks can refuse it.
#ifdef __cplusplus
#define BSA_ENUM(name) enum name : int32_t
#else
#define BSA_ENUM(name) enum name
#endif

typedef BSA_ENUM(CopyType) {
  BSACopyType_ANY = 1,
  BSACopyType_ARCHIVE = 2,
  BSACopyType_BACKUP = 3
} CopyType;

typedef BSA_ENUM(ObjectType) {
  BSAObjectType_ANY = 1,
  BSAObjectType_FILE = 2,
  BSAObjectType_DIRECTORY = 3,
  BSAObjectType_DATABASE = 4
} ObjectType;

typedef BSA_ENUM(ObjectStatus) {
  BSAObjectStatus_ANY = 1,
  BSAObjectStatus_ACTIVE = 2,
  BSAObjectStatus_INACTIVE = 3
} ObjectStatus;

typedef BSA_ENUM(Vote) {
  BSAVote_COMMIT = 1,
  BSAVote_ABORT = 2
} Vote;

typedef struct ObjectDescriptor {
  uint32_t version;
  ObjectOwner objectOwner;
  ObjectName objectName;
  BSA_Tm createTime;
  CopyType copyType;
  CopyId copyId;
  RestoreOrder restoreOrder;
  char lGName[BSA_MAX_LGNAME];
  char copyGpName[BSA_MAX_COPYGPNAME];
  ObjectSize objectSize;
  char resourceType[BSA_MAX_RESOURCETYPE];
  ObjectType objectType;
  ObjectStatus objectStatus;
  uint32_t reserved;
  char description[BSA_MAX_DESCRIPTION];
  char objectInfo[BSA_MAX_OBJECTINFO];
} ObjectDescriptor;

typedef struct QueryDescriptor {
  ObjectOwner objectOwner;
  ObjectName objectName;
  BSA_Tm createTimeLB;
  BSA_Tm createTimeUB;
  BSA_Tm expireTimeLB;
  BSA_Tm expireTimeUB;
  CopyType copyType;
  char lGName[BSA_MAX_LGNAME];
  char copyGpName[BSA_MAX_COPYGPNAME];
  char resourceType[BSA_MAX_RESOURCETYPE];
  ObjectType objectType;
  ObjectStatus objectStatus;
  char description[BSA_MAX_DESCRIPTION];
} QueryDescriptor;

// Security token: a NUL-terminated text of at most 63 characters.
typedef char* SecurityToken;
// Stream handle of the calls that take a stream (not implemented).
typedef void* StreamHandle;

// Standard result codes.
enum {
  BSA_RC_SUCCESS = 0,
  BSA_RC_ABORT_ACTIVE_NOT_FOUND = 2,
  BSA_RC_ABORT_SYSTEM_ERROR = 3,
  BSA_RC_AUTHENTICATION_FAILURE = 4,
  BSA_RC_BAD_CALL_SEQUENCE = 5,
  BSA_RC_BAD_HANDLE = 6,
  BSA_RC_BUFFER_TOO_SMALL = 7,
  BSA_RC_DESCRIPTION_TOO_LONG = 8,
  BSA_RC_OBJECTSPACENAME_TOO_LONG = 9,
  BSA_RC_INVALID_TOKEN = 10,
  BSA_RC_INVALID_VOTE = 11,
  BSA_RC_INVALID_KEYWORD = 12,
  BSA_RC_MATCH_EXISTS = 13,
  BSA_RC_MORE_DATA = 14,
  BSA_RC_MORE_RULES = 15,
  BSA_RC_NULL_NEWTOKEN = 16,
  BSA_RC_NO_MATCH = 17,
  BSA_RC_NO_MORE_DATA = 18,
  BSA_RC_NULL_DATABLOCK = 20,
  BSA_RC_NULL_OBJECTNAME = 21,
  BSA_RC_NULL_POINTER = 22,
  BSA_RC_NULL_RULEID = 23,
  BSA_RC_OBJECT_NOT_EMPTY = 25,
  BSA_RC_OBJECT_NOT_FOUND = 26,
  BSA_RC_OBJECTINFO_TOO_LONG = 27,
  BSA_RC_OBJECTNAME_TOO_LONG = 28,
  BSA_RC_OPERATION_NOT_AUTHORIZED = 29,
  BSA_RC_NULL_OLDTOKEN = 30,
  BSA_RC_SECURITYTOKEN_EXPIRED = 31,
  BSA_RC_TRANSACTION_ABORTED = 32,
  BSA_RC_USER_OWNS_OBJECTS = 34,
  BSA_RC_INVALID_OBJECTTYPE = 35,
  BSA_RC_APP_OBJECTOWNER_TOO_LONG = 48,
  BSA_RC_BSA_OBJECTOWNER_TOO_LONG = 49,
  BSA_RC_COPYGPNAME_TOO_LONG = 50,
  BSA_RC_INVALID_COPYTYPE = 51,
  BSA_RC_INVALID_DATABLOCK = 52,
  BSA_RC_INVALID_ENCODINGMETHOD = 53,
  BSA_RC_INVALID_OBJECTSTATUS = 55,
  BSA_RC_INVALID_TIME = 56,
  BSA_RC_INVALID_VERSION = 57,
  BSA_RC_LGNAME_TOO_LONG = 58,
  BSA_RC_NULL_APIVERSION = 59,
  BSA_RC_NULL_BUFFER = 60,
  BSA_RC_NULL_COPYGPNAME = 61,
  BSA_RC_NULL_COPYID = 62,
  BSA_RC_NULL_ENVIRONMENT = 63,
  BSA_RC_NULL_LGNAME = 64,
  BSA_RC_NULL_OBJECTDESCRIPTOR = 65,
  BSA_RC_NULL_OBJECTOWNER = 66,
  BSA_RC_NULL_QUERYDESCRIPTOR = 67,
  BSA_RC_NULL_SECURITYTOKEN = 68,
  BSA_RC_NULL_STREAM = 69,
  BSA_RC_PATHNAME_TOO_LONG = 70,
  BSA_RC_RESOURCETYPE_TOO_LONG = 71,
  BSA_RC_SECURITYTOKEN_TOO_LONG = 72
};

BSA_EXPORT int32_t BSABeginTxn(BSA_Handle handle);
BSA_EXPORT int32_t BSAChangeToken(BSA_Handle handle, SecurityToken oldToken, SecurityToken newToken);
BSA_EXPORT int32_t BSACreateObject(BSA_Handle handle, ObjectDescriptor* objectDescriptorPtr,
                                   DataBlock* dataBlockPtr);
BSA_EXPORT int32_t BSACreateObjectF(BSA_Handle handle, ObjectDescriptor* objectDescriptorPtr,
                                    StreamHandle stream);
BSA_EXPORT int32_t BSADeleteObject(BSA_Handle handle, CopyType copyType, ObjectName* objectName,
                                   CopyId* copyId);
BSA_EXPORT int32_t BSAEndData(BSA_Handle handle);
BSA_EXPORT int32_t BSAEndTxn(BSA_Handle handle, Vote vote);
BSA_EXPORT int32_t BSAGetData(BSA_Handle handle, DataBlock* dataBlockPtr);
BSA_EXPORT int32_t BSAGetEnvironment(BSA_Handle handle, ObjectOwner* objectOwnerPtr,
                                     char*** environmentPtr);
BSA_EXPORT int32_t BSAGetNextQueryObject(BSA_Handle handle, ObjectDescriptor* objectDescriptorPtr);
BSA_EXPORT int32_t BSAGetObject(BSA_Handle handle, ObjectDescriptor* objectDescriptorPtr,
                                DataBlock* dataBlockPtr);
BSA_EXPORT int32_t BSAGetObjectF(BSA_Handle handle, ObjectDescriptor* objectDescriptorPtr,
                                 StreamHandle stream);
BSA_EXPORT int32_t BSAInit(BSA_Handle* handlePtr, SecurityToken tokenPtr, ObjectOwner* objectOwnerPtr,
                           char** environmentPtr);
BSA_EXPORT int32_t BSAMarkObjectInactive(BSA_Handle handle, ObjectName* objectNamePtr);
BSA_EXPORT void BSAQueryApiVersion(ApiVersion* apiVersionPtr);
BSA_EXPORT int32_t BSAQueryObject(BSA_Handle handle, QueryDescriptor* queryDescriptorPtr,
                                  ObjectDescriptor* objectDescriptorPtr);
BSA_EXPORT int32_t BSASendData(BSA_Handle handle, DataBlock* dataBlockPtr);
BSA_EXPORT int32_t BSASetEnvironment(BSA_Handle handle, char** environmentPtr);
BSA_EXPORT int32_t BSATerminate(BSA_Handle handle);

// Initialisers of the two descriptors; 0, or 0x432 for a null pointer.
BSA_EXPORT int32_t _cbbsa_init_objectdescriptor(ObjectDescriptor* desc);
BSA_EXPORT int32_t _cbbsa_init_querydescriptor(QueryDescriptor* desc);

// A data block with 32-bit counts, for blocks larger than 65535 bytes.
typedef struct DataBlock32 {
  uint32_t bufferLen;
  uint32_t numBytes;
  void* bufferPtr;
} DataBlock32;

// Sends a block as data of the object being saved; 0, 3, or 5 outside an
// object.
BSA_EXPORT int32_t _cbbsa_senddata32(BSA_Handle handle, DataBlock32* dataBlockPtr);
// Writes the contents of an open file (a descriptor) as the data of the
// object being saved; 0, 3, or 5 outside an object.
BSA_EXPORT int32_t _cbbsa_save_bsa_data(BSA_Handle handle, int fd);
// A copy of the current object's opaque data (the caller frees it) and its
// byte count; count 0 and null when it has none.
BSA_EXPORT int32_t _cbbsa_get_opaque_data(BSA_Handle handle, uint32_t* count, void** data);

#ifdef __cplusplus
}  // extern "C"
#endif
