// Export marker of dlsqlrt. An exported function carries SQLRT_API in its
// declaration and is listed in a *.exports file of its folder.
#pragma once

#define SQLRT_API __attribute__((visibility("default")))

// Defines `name` as a second exported name of the extern "C" function
// `target` (the runtime exports most value functions also with a leading
// underscore). Use at namespace scope in the file that defines `target`.
#define SQLRT_ALIAS(ret, name, target, params) \
  extern "C" SQLRT_API ret name params __attribute__((alias(#target)))
