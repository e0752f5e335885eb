// Per-thread option parsing with @response files.
#pragma once

#include <stdint.h>

#include "hostbase/export.h"

HB_BEGIN_DECLS

// Stands for getopt: the next option letter, '?' or -1.
HB_EXPORT int hb_getopt(int argc, char* const* argv, const char* letters);
// The next operand, continuing into response files; NULL at the end.
HB_EXPORT char* getarg(int argc, char* const* argv);
// Rewinds the calling thread's parser; returns its state.
HB_EXPORT void* getopt_init(void);

// The calling thread's opterr, optind, optopt and optarg.
HB_EXPORT int* _opterr(void);
HB_EXPORT int* _optind(void);
HB_EXPORT int* _optopt(void);
HB_EXPORT char** _optarg(void);

// Stand for opterr, optind, optopt and optarg.
#define hb_opterr (*_opterr())
#define hb_optind (*_optind())
#define hb_optopt (*_optopt())
#define hb_optarg (*_optarg())

HB_END_DECLS
