// Installation paths of the storage manager: one function per place, each
// built once per process (the text belongs to the library), and the
// directory of the running program.
#pragma once

#include "cbx/export.h"

CBX_BEGIN_DECLS

CBX_EXPORT const char* find_cbxdir(void);
CBX_EXPORT const char* find_cbxapplogsdir(void);
CBX_EXPORT const char* find_cbxlogsdir(void);
CBX_EXPORT const char* find_cbxlogfile(void);
CBX_EXPORT const char* find_cbxresdir(void);
CBX_EXPORT const char* find_cbxresfile(void);
CBX_EXPORT const char* find_cbxjbresfile(void);
CBX_EXPORT const char* find_cbxlaresfile(void);
CBX_EXPORT const char* find_cbxtmpdir(void);
CBX_EXPORT const char* find_cbxsecuredir(void);
CBX_EXPORT const char* find_cbxdebugdir(void);
CBX_EXPORT const char* find_cbxcoresdir(void);
CBX_EXPORT const char* find_cbxqevdir(void);
CBX_EXPORT const char* find_cbxmmdir(void);
CBX_EXPORT const char* find_cbxmmcmprssdb(void);
CBX_EXPORT const char* find_cbxmmvolume(void);
CBX_EXPORT const char* find_cbxmmvoltmp(void);
CBX_EXPORT const char* find_cbxmmcvtdb(void);
CBX_EXPORT const char* find_cbximcheck(void);
CBX_EXPORT const char* find_cbxindexdir(void);
CBX_EXPORT const char* find_jbconfigfile(void);

// The running program's directory, ending with '/', or NULL. The name is
// used only in the CBX_PRINT_ORIGIN diagnostic.
CBX_EXPORT const char* find_origin(const char* progname);

CBX_END_DECLS
