// An instance's configuration file over arbitrary bytes (up to the first
// NUL): the reader of the instance's settings and the rewrite of the file.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "instapp.h"
#include "regkey.h"

namespace {

void put(const std::string& path, const char* data, size_t size) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data, static_cast<std::streamsize>(size));
}

struct Fixture {
  std::string dir;
  std::unique_ptr<dbsetup::CInstApp> app;
  Fixture() {
    char tmpl[] = "/tmp/fuzz-instconfig.XXXXXX";
    if (!mkdtemp(tmpl)) __builtin_trap();
    dir = tmpl;
    setenv("NTSHIM_ROOT", (dir + "/root").c_str(), 1);
    std::filesystem::create_directories(dir + "/etc");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::path(getenv("NTSHIM_ROOT")).parent_path(), ec);
    });
    app = std::make_unique<dbsetup::CInstApp>();
    auto lib = std::make_unique<dbsetup::ResourceFile>();
    if (!lib->Load(DBSETUP_RESOURCE_FILE)) __builtin_trap();
    app->SetResourceLibrary(std::move(lib));
    app->m_logging = 0;
    app->m_installDir = dir;
    app->m_mode = dbsetup::CInstApp::kCreate;
    dbsetup::CsfwRegKey env;
    env.Open("Software^Daltrix^Vantor^ol_f^Environment", dbsetup::CsfwRegKey::kCreate, dbsetup::HKEY_LOCAL_MACHINE);
    env.SetString("VTCONFIG", "vtconfig.ol_f");
    app->m_instances = std::make_unique<dbsetup::CInstanceList>();
    app->m_instances->ReadInstances();
    app->ResetProperties(1);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fx;
  const char* text = reinterpret_cast<const char*>(data);
  size_t cut = 0;
  while (cut < size && text[cut] != '\0') ++cut;
  dbsetup::CInstApp& app = *fx.app;
  put(fx.dir + "/etc/vtconfig.ol_f", text, cut);
  app.m_serverName = "ol_f";
  app.ReadInstanceSettings();
  // The rewrite over the same bytes, in memory (the file writer's fsync
  // would make each run take seconds).
  FILE* in = fmemopen(const_cast<char*>(text), cut ? cut : 1, "r");
  char* out_buf = nullptr;
  size_t out_len = 0;
  FILE* out = open_memstream(&out_buf, &out_len);
  if (in && out) {
    app.m_serverName = "ol_f";
    app.RewriteServerConfig(in, out);
  }
  if (in) fclose(in);
  if (out) fclose(out);
  free(out_buf);
  return 0;
}
