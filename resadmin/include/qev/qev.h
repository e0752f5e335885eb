// Everything libqev exports.
#pragma once

#include "qev/i18n.h"
#include "qev/qevclnt.h"
#include "qev/qevdata.h"
#include "qev/qevproto.h"
#include "qev/resource.h"
#include "qev/values.h"
#include "qev/vrdnauth.h"
