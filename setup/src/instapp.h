// The set-up program's application object, as far as the framework needs
// it now: the product texts, the locale resource library and the instance
// property set. The instance roads (create, update, remove, revert) build
// on it.
#pragma once

#include <string>

#include "properties.h"
#include "sfwapp.h"

namespace dbsetup {

class CInstApp : public CsfwApp, public CsfwPropertyHost {
 public:
  CInstApp();
  ~CInstApp() override;

  bool GetPages(std::vector<std::unique_ptr<CWizardPage>>& pages) override;
  int Run() override;

  // <dir>/msg/<locale>/<code set>/instncrc.dat with the locale and code set
  // of the set-up key or their defaults, then the en_us fallbacks.
  virtual bool GetResourceLibraryPath(std::string& path);
  virtual bool LoadResourceLibrary();

  static constexpr const char* kResourceFile = "instncrc.dat";
  static constexpr const char* kSetupKey = "Software^Daltrix^DBMS^7.30.TC1^Setup";
};

}  // namespace dbsetup
