// The file-system install objects: "Directories" and "Files". Paths are
// this system's ('/' between levels).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "osobject.h"
#include "regkey.h"

namespace dbsetup {

// Creation dispositions and access of CsfwFiles::Create.
inline constexpr uint32_t CREATE_NEW = 1, CREATE_ALWAYS = 2, OPEN_EXISTING = 3, OPEN_ALWAYS = 4,
                          TRUNCATE_EXISTING = 5;

class CsfwDirectories : public CsfwOSObject {
 public:
  explicit CsfwDirectories(CsfwInstallLog* log = nullptr);
  int32_t RemoveObject(std::string_view name) override;
  int Exists(std::string_view name) override;
  // Creates the folder and every missing parent, each with the descriptor,
  // and records each.
  int32_t Create(std::string_view path, const SecurityBlob* descriptor = nullptr);
  int RemoveAll() override;
  // 1 skip this one, 2 try again, 3 skip and ask no more.
  virtual int AskRetry(std::string_view path);
};

class CsfwFiles : public CsfwOSObject {
 public:
  explicit CsfwFiles(CsfwInstallLog* log = nullptr);
  int32_t RemoveObject(std::string_view name) override;
  int Exists(std::string_view name) override;
  int32_t Create(std::string_view path, uint32_t access, uint32_t disposition,
                 const SecurityBlob* descriptor = nullptr);
  int32_t SetSecurity(std::string_view path, uint32_t info, const SecurityBlob& descriptor);
  int RemoveAll() override;
  virtual int AskRetry(std::string_view path);
};

// The running program's file and folder (tests replace them).
void SetProgramFileForRemoval(std::string path);
std::string ProgramFileForRemoval();

}  // namespace dbsetup
