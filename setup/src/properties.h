// Typed instance properties, their set, the definition table they are made
// from, the lookup interface of the application and the silent-script reader.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dbsetup {

class CsfwProperty {
 public:
  static constexpr uint32_t kUnset = 0x1;
  static constexpr uint32_t NoEmptyOverride = 0x100;
  // Source ranks: lower is stronger.
  static constexpr int32_t kRankCreated = 1000, kRankDefault = 3, kRankScript = 2, kRankUser = 1,
                           kRankFixed = 0;

  CsfwProperty(std::string_view name, uint32_t flags);
  virtual ~CsfwProperty();
  CsfwProperty(const CsfwProperty&) = delete;
  CsfwProperty& operator=(const CsfwProperty&) = delete;

  virtual int32_t AsInt() const;
  // nullptr for the base; texts of other types live in one shared buffer
  // that the next such call overwrites.
  virtual const char* AsString() const;
  virtual const std::vector<std::string>& AsStringList() const;
  virtual const std::string& GetName() const { return name_; }
  virtual uint32_t GetFlags() const { return flags_; }
  virtual bool IsNull() const { return (flags_ & kUnset) != 0; }
  virtual int32_t GetSource() const { return source_; }
  virtual int SetFromList(const std::vector<std::string>& list);
  virtual int SetFromString(const char* text);
  virtual int SetInt(int32_t value);
  virtual void SetNull(int flag);
  virtual int32_t SetSource(int32_t rank);

  void AddRef() { ++refs_; }
  // Lowers the count; destroys the property at 0 or below.
  void Release();
  int32_t RefCount() const { return refs_; }

 protected:
  std::string name_;
  uint32_t flags_;
  int32_t source_ = kRankCreated;
  int32_t refs_ = 0;
};

class CsfwStringProperty : public CsfwProperty {
 public:
  CsfwStringProperty(std::string_view name, uint32_t flags, const char* def);
  int32_t AsInt() const override;
  const char* AsString() const override { return value_.c_str(); }
  int SetFromString(const char* text) override;
  int SetInt(int32_t value) override;

 private:
  std::string value_;
};

class CsfwIntProperty : public CsfwProperty {
 public:
  CsfwIntProperty(std::string_view name, uint32_t flags, int32_t def);
  int32_t AsInt() const override { return value_; }
  const char* AsString() const override;
  int SetFromString(const char* text) override;
  int SetInt(int32_t value) override;

 protected:
  int32_t value_;
};

class CsfwBoolProperty : public CsfwIntProperty {
 public:
  CsfwBoolProperty(std::string_view name, uint32_t flags, int32_t def);
  int SetFromString(const char* text) override;
  int SetInt(int32_t value) override;
};

class CsfwStringListProperty : public CsfwProperty {
 public:
  CsfwStringListProperty(std::string_view name, uint32_t flags, const char* const* initial = nullptr);
  int32_t AsInt() const override { return static_cast<int32_t>(list_.size()); }
  const char* AsString() const override;
  const std::vector<std::string>& AsStringList() const override { return list_; }
  int SetFromList(const std::vector<std::string>& list) override;
  int SetFromString(const char* text) override;
  int SetInt(int32_t count) override;
  virtual void SetSeparator(const char* sep);

 private:
  std::vector<std::string> list_;
  std::string sep_ = " ";
};

// Name (upper-cased) to property; holds one reference to each.
class CsfwPropertySet {
 public:
  CsfwPropertySet();
  ~CsfwPropertySet();
  CsfwPropertySet(const CsfwPropertySet&) = delete;
  CsfwPropertySet& operator=(const CsfwPropertySet&) = delete;
  int Add(CsfwProperty* p);
  CsfwProperty* Lookup(std::string_view key) const;
  size_t Count() const { return map_.size(); }

 private:
  std::unordered_map<std::string, CsfwProperty*> map_;
};

// One row of a definition table; a row with string id 0 ends it.
struct PropertyDef {
  int32_t type;       // 0 text, 1 integer, 2 boolean, 3 list of texts
  int32_t string_id;  // id of the key text
  uint32_t flags;     // 0 or NoEmptyOverride
  intptr_t def;       // const char* for text and list rows, the number otherwise
};

// The set-up application's table of instance properties (23 rows and the end).
extern const PropertyDef kInstancePropertyTable[24];

class CsfwPropertyHost {
 public:
  using TextLoader = std::function<std::string(int)>;
  // Key texts come from the loader (the application's LoadText by default).
  explicit CsfwPropertyHost(TextLoader loader = nullptr);
  virtual ~CsfwPropertyHost();

  virtual CsfwProperty* GetProperty(int id);
  virtual std::string GetString(int id);
  virtual int32_t GetInt(int id);
  virtual int32_t GetBool(int id);
  virtual int SetIntDefault(int id, int32_t value);
  virtual int SetStringDefault(int id, const char* text);
  virtual int BuildFromTable(const PropertyDef* table);
  // Reads one section of a silent install script into the two sets.
  virtual int ReadScript(const std::string& path, std::string_view section);
  // The same over the script's text (the file reader and the fuzz target use it).
  int ReadScriptText(std::string_view text, std::string_view section);

  CsfwPropertySet* Known() const { return known_.get(); }
  CsfwPropertySet* Extra() const { return extra_.get(); }
  // Replaces both sets by new empty ones (a rebuild of the table).
  void ResetSets(bool with_extra = true);

 protected:
  std::unique_ptr<CsfwPropertySet> known_, extra_;

 private:
  std::string KeyText(int id);
  TextLoader loader_;
};

}  // namespace dbsetup
