// The settings of a test: the program's values (the login record) saved and
// cleared for the test and put back after it, and values of the user's
// registry environment.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "ntshim/hivecfg.h"
#include "ntshim/registry.h"
#include "sqlrt/envtab.h"

namespace envtest {

// Clears the program's values for the life of the object; the registry
// block is read again at both ends.
class ClearedSettings {
 public:
  ClearedSettings() : saved_(*env_explicit_block()) {
    std::memset(env_explicit_block(), 0, sizeof(env_values_t));
    env_table_reset();
  }
  ~ClearedSettings() {
    *env_explicit_block() = saved_;
    env_table_reset();
  }
  ClearedSettings(const ClearedSettings&) = delete;
  ClearedSettings& operator=(const ClearedSettings&) = delete;

 private:
  env_values_t saved_;
};

// Sets a value of the user's registry environment (removes it when value
// is null); the next look-up reads the registry again.
inline void registry_value(const char* name, const char* value) {
  namespace reg = ntshim::reg;
  reg::Key k;
  ASSERT_EQ(reg::create_key(reg::local_root(reg::Root::CurrentUser), "SOFTWARE\\Daltrix\\Environment",
                            reg::kAllAccess, "", k),
            reg::kOk);
  if (value) {
    ASSERT_EQ(reg::set_string(k, name, value), reg::kOk);
  } else {
    reg::delete_value(k, name);
  }
  env_table_reset();
}

}  // namespace envtest
