// What is installed already, read from the registry at start-up: the
// server instances, the database products (up to eleven installations per
// version) and the storage manager whose backup library the server loads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dbsetup {

class CVersion {
 public:
  CVersion() = default;
  explicit CVersion(std::string_view text) { Parse(text); }
  // "<major>.<minor>[.<rest>]"; false (and the numbers 0) when the text is
  // no version. The full text is kept either way.
  bool Parse(std::string_view text);
  // 1 higher, 0 same major and minor, -1 lower; the rest takes no part.
  int Compare(const CVersion& other) const;
  int Major() const { return major_; }
  int Minor() const { return minor_; }
  const std::string& Rest() const { return rest_; }
  const std::string& Text() const { return text_; }

 private:
  int major_ = 0, minor_ = 0;
  std::string rest_, text_;
};

struct CInstanceInfo {
  std::string name, version, directory;
  int deleted = 0;
  int server_number = -1;
  int named = 1;
  // Software<sep>DALTRIX<sep>Vantor<sep><name or CurrentVersion>, then
  // kind 1 "Environment", 2 "Security", 3 "Setup".
  std::string KeyPath(char sep, int kind) const;
  // The service of the instance: its name, "Vantor" for the unnamed entry.
  std::string ServiceName() const;
};

class CInstanceList {
 public:
  bool ReadInstances();
  CInstanceInfo* FindByName(std::string_view name);
  CInstanceInfo* FindInDirectory(std::string_view directory, int n);
  CInstanceInfo* FindByNumber(int number);
  int NextServerNumber() const;
  std::vector<std::unique_ptr<CInstanceInfo>>& Items() { return items_; }
  std::string machine;  // empty: the local registry

 private:
  std::vector<std::unique_ptr<CInstanceInfo>> items_;
};


struct CProductInfo {
  CVersion version;
  std::string install_type, install_dir;
  int install_number = -1;
  // Software<sep>DALTRIX<sep>DBMS<sep><major>.<minor, two digits> of the
  // program's own version, then kind 2 "Security", 3 "Setup", each with the
  // install number appended when it is not 0.
  std::string KeyPath(char sep, int kind) const;
};

class CsfwRegKey;

class CProductList {
 public:
  bool ReadProducts();
  // The installation n (0-10) of an open product version key, or none.
  static std::unique_ptr<CProductInfo> ReadInstallation(CsfwRegKey& version_key, int n);
  std::vector<std::unique_ptr<CProductInfo>>& Items() { return items_; }
  std::string machine;

 private:
  std::vector<std::unique_ptr<CProductInfo>> items_;
};

class CStorageManagerInfo {
 public:
  // Fills empty buffers with the version and the directory; false when no
  // storage manager is installed.
  bool Find(std::string& version, std::string& directory);
  bool HighestVersion(std::string& version);
  std::string version, directory;
};

// The version text of the running program (string 1035); the product key
// paths are built from it.
void SetProgramVersion(std::string_view text);
const std::string& ProgramVersion();

}  // namespace dbsetup
