// The network browse tree of the last wizard page: this computer, the
// network provider, its domains and their servers, read from the network
// when a branch is first opened; choosing a computer writes "\\NAME" into
// the page's machine field.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ntshim/ui/afx.h"

namespace dbsetup {

// One record of a network enumeration (NETRESOURCE).
struct NetResource {
  uint32_t scope = 0, type = 0, display_type = 0, usage = 0;
  std::string local_name, remote_name, comment, provider;
};
inline constexpr uint32_t RESOURCE_GLOBALNET = 2, RESOURCETYPE_ANY = 0, RESOURCEUSAGE_CONTAINER = 2,
                          RESOURCEUSAGE_RESERVED = 0x80000000u, RESOURCEDISPLAYTYPE_DOMAIN = 1,
                          RESOURCEDISPLAYTYPE_SERVER = 2;
// The record's size in an enumeration buffer of the 32-bit platform: eight
// words, then its texts with their terminators.
size_t NetResourceBytes(const NetResource& r);

// One enumeration step: the containers below `res` that fit into one
// 8192-byte buffer (the rest is not read). False when the enumeration
// cannot be opened or read; true with no entries at its end.
bool EnumContainers(const NetResource& res, std::vector<NetResource>& entries);

// Tree notifications (reflected WM_NOTIFY).
enum TreeNotify { TVN_ITEMEXPANDING, TVN_SELCHANGED, NM_SETFOCUS };

class CNetBrowseTree {
 public:
  static constexpr const char* kDomainsPlaceholder = "~^Dom#####^~";
  static constexpr const char* kServersPlaceholder = "~^Svr#####^~";
  enum Image { kThisComputer = 0, kProvider = 1, kDomain = 2, kServer = 3 };
  struct Item {
    std::string text;
    int image = 0;
    Item* parent = nullptr;
    std::vector<std::unique_ptr<Item>> children;
  };

  // Takes the page's tree control; the tree shows itself as its text.
  void SubclassDlgItem(ntshim::ui::CWnd* control) { control_ = control; }
  void SetTarget(ntshim::ui::CWnd* edit) { target_ = edit; }
  void Fill();
  void Expand(Item* item);
  void ShowChoice(Item* item);
  // The tree's own notifications; the selection moves with TVN_SELCHANGED.
  void OnNotify(TreeNotify code, Item* item);

  const std::vector<std::unique_ptr<Item>>& Roots() const { return roots_; }
  Item* Selected() const { return selected_; }
  const std::string& ProviderName() const { return provider_; }
  // The image list: 16 x 16 pictures cut from bitmap 102 (mask colour green).
  int ImageCount() const { return images_; }
  // Every item in display order, one line each, indented by depth.
  std::string Describe() const;
  // Opens every branch that has not been read yet (the page's browse button).
  void ExpandAll();

 private:
  Item* Insert(Item* parent, std::string text, int image, bool sorted);
  void Show();
  ntshim::ui::CWnd* control_ = nullptr;
  ntshim::ui::CWnd* target_ = nullptr;
  std::vector<std::unique_ptr<Item>> roots_;
  Item* selected_ = nullptr;
  std::string provider_;
  int images_ = 0;
};

}  // namespace dbsetup
