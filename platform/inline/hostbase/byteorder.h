/* Big- and little-endian loads and stores of 16, 32 and 64-bit words at any
   address (no alignment needed). One header for every wire and stored format
   of the tree; C and C++, header only, so libraries that do not link
   libhostbase (the SQL runtime, the shims, the stand-in peers) use it too. */
#ifndef HOSTBASE_BYTEORDER_H
#define HOSTBASE_BYTEORDER_H

#include <stdint.h>
#include <string.h>

static inline uint16_t hb_get_be16(const void *p) {
  const unsigned char *b = (const unsigned char *)p;
  return (uint16_t)((b[0] << 8) | b[1]);
}
static inline uint32_t hb_get_be32(const void *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
static inline uint64_t hb_get_be64(const void *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
static inline void hb_put_be16(void *p, uint16_t v) {
  unsigned char *b = (unsigned char *)p;
  b[0] = (unsigned char)(v >> 8);
  b[1] = (unsigned char)v;
}
static inline void hb_put_be32(void *p, uint32_t v) {
  v = __builtin_bswap32(v);
  memcpy(p, &v, 4);
}
static inline void hb_put_be64(void *p, uint64_t v) {
  v = __builtin_bswap64(v);
  memcpy(p, &v, 8);
}

static inline uint16_t hb_get_le16(const void *p) {
  const unsigned char *b = (const unsigned char *)p;
  return (uint16_t)(b[0] | (b[1] << 8));
}
static inline uint32_t hb_get_le32(const void *p) {
  const unsigned char *b = (const unsigned char *)p;
  return (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
}
static inline void hb_put_le16(void *p, uint16_t v) {
  unsigned char *b = (unsigned char *)p;
  b[0] = (unsigned char)v;
  b[1] = (unsigned char)(v >> 8);
}
static inline void hb_put_le32(void *p, uint32_t v) {
  unsigned char *b = (unsigned char *)p;
  b[0] = (unsigned char)v;
  b[1] = (unsigned char)(v >> 8);
  b[2] = (unsigned char)(v >> 16);
  b[3] = (unsigned char)(v >> 24);
}

#endif
