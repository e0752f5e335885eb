// Block compressor of the save stream (hashed LZ77 with a 4096-entry
// position table) and the reader of LZW (Unix compress) blocks.
#pragma once

#include <stdint.h>

#include "hostbase/export.h"

HB_BEGIN_DECLS

// Compresses `inlen` bytes of `in` into `out` (capacity `outcap`). Returns
// the compressed length, or -1 without writing when `in` is null, inlen is
// 34 or less, outcap is not above inlen + 34, or the output grows past
// inlen. Keep a block uncompressed when the result is -1
// or not smaller than inlen.
HB_EXPORT int32_t cv_compress(const char* in, char* out, int32_t inlen, int32_t outcap);

// cv_compress that decides early on a block that does not shrink: at the
// first group end past `probe` input bytes, output not smaller than the
// input taken so far gives -1 at once. A result other than -1 is exactly
// cv_compress's block; probe 0 or less is cv_compress.
HB_EXPORT int32_t cv_compress_early(const char* in, char* out, int32_t inlen, int32_t outcap, int32_t probe);

// Expands a block made by cv_compress. Returns the expanded length, -1 for
// a null or malformed input or when the output could come within 288 bytes
// of `outcap` (the capacity must exceed the expanded size by 288), 0 for an
// empty input. Never writes at or beyond out + outcap.
HB_EXPORT int32_t cv_decompress(const char* in, int32_t inlen, char* out, int32_t outcap);

// Decodes the code stream of `compress -b 12` (without its 3-byte header)
// into at most `limit` bytes of `out`. Returns the number of bytes decoded;
// a result above `limit` means the data did not fit (only `limit` bytes
// were written). A missing first code or a limit of 0 or less gives 0;
// decoding stops at the first impossible code.
HB_EXPORT int32_t dcmprss(const char* in, int32_t inlen, char* out, int32_t limit);

HB_END_DECLS
