// The resource text format: readers for streams and text buffers (strict,
// and keeping going after errors), the annotation of a bad file and the
// writer.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "hostbase/errinfo.h"
#include "qev/export.h"
#include "qev/resource.h"

QEV_BEGIN_DECLS

// Longest word of the text (a value is shorter).
#define RES_WORD_MAX 1024

// The strict readers return NULL (an empty resource when the input held
// none) or a QEV error of code 21 located by the line (first line 0) and
// column counters, which the caller owns.
QEV_EXPORT errinfo* res_parsefp(FILE* fp, char* buf, int32_t size, int32_t* line, int32_t* col, resource* res);
QEV_EXPORT errinfo* reslist_parsefp(FILE* fp, char* buf, int32_t size, int32_t* line, int32_t* col,
                                    reslist** link);
QEV_EXPORT int32_t reslist_parsefp_all(FILE* fp, char* buf, int32_t size, reslist** link);
QEV_EXPORT int32_t res_parsefp_recover(FILE* fp, char* buf, int32_t size, resource* res);
QEV_EXPORT errinfo* res_parsebuf(const char** cursor, int32_t* line, int32_t* col, resource* res);
QEV_EXPORT errinfo* reslist_parsebuf(const char** cursor, int32_t* line, int32_t* col, reslist** link);
QEV_EXPORT int32_t res_parseline(const char* text, resource* res);
QEV_EXPORT int32_t res_parse(FILE* fp, resource* res);
// Writes the error into the resource file (a read-write stream) as comment
// lines after the line of the error. The new text goes to a temporary file
// (created exclusively, 0600) that is renamed over the stream's file, which
// keeps its mode; when that cannot be done, the one-line form is appended.
// Only the annotation lines this function wrote itself are dropped.
QEV_EXPORT void res_mark_parse_error(FILE* fp, int32_t line, int32_t col, const errinfo* err);
QEV_EXPORT int32_t res_fprint(FILE* fp, const resource* res);

QEV_END_DECLS
