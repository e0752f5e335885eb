// Translation of the built-in attribute names and values (catalog set 19).
#pragma once

#include "qev/export.h"

QEV_BEGIN_DECLS

QEV_EXPORT const char* i18n_qevattr(const char* name);
QEV_EXPORT const char* i18n_qevval(const char* value);

QEV_END_DECLS
