/*
 * Builds the tree of computers and reads the network only as branches open. Fill lays down this
 * computer and the provider, and a placeholder child marks a branch as not yet read. Expand tells
 * from that placeholder whether domains or servers are due, fetches them through EnumContainers
 * and gives each new domain a placeholder of its own. OnNotify turns tree events into Expand and
 * ShowChoice calls, and Show writes the whole tree into the control as one line of text. Item
 * pointers stay usable while their siblings change, but Fill ends them all.
 */
#include "browse.h"

#include <algorithm>

#include "instapp.h"
#include "ntshim/accounts.h"
#include "ntshim/names.h"

namespace dbsetup {

using namespace ntshim::ui;

namespace {

constexpr size_t kEnumBuffer = 8192;

bool item_before(const CNetBrowseTree::Item& a, const std::string& b) {
  // TVI_SORT: by text, ignoring case.
  return std::lexicographical_compare(a.text.begin(), a.text.end(), b.begin(), b.end(), [](char x, char y) {
    // The casts matter for bytes above 127: tolower is undefined for a negative char.
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

// An empty text takes no room, not even a terminator: a record with only the remote name "SALES"
// counts 32 + 6 = 38 bytes.
size_t NetResourceBytes(const NetResource& r) {
  auto text = [](const std::string& s) { return s.empty() ? size_t{0} : s.size() + 1; };
  return 32 + text(r.local_name) + text(r.remote_name) + text(r.comment) + text(r.provider);
}

bool EnumContainers(const NetResource& res, std::vector<NetResource>& entries) {
  entries.clear();
  // The network of this platform has one provider: every provider name
  // reaches the same browse list.
  std::vector<std::string> names;
  // An empty container asks for the list of domains, a named one for that domain's servers.
  const std::string container = res.display_type == RESOURCEDISPLAYTYPE_DOMAIN ? res.remote_name : std::string();
  // Without this check a domain record with no name would be answered with the list of domains.
  if (res.display_type == RESOURCEDISPLAYTYPE_DOMAIN && container.empty()) return false;
  if (ntshim::security::enum_network(container, names) != 0) return false;
  size_t used = 0;
  for (const std::string& n : names) {
    NetResource e;
    e.scope = RESOURCE_GLOBALNET;
    e.type = RESOURCETYPE_ANY;
    e.display_type = container.empty() ? RESOURCEDISPLAYTYPE_DOMAIN : RESOURCEDISPLAYTYPE_SERVER;
    e.usage = RESOURCEUSAGE_CONTAINER;
    e.remote_name = n;
    e.provider = res.provider;
    used += NetResourceBytes(e);
    // The entry that crosses the limit is dropped with those after it, while a total of exactly
    // 8192 still fits. At 38 bytes each, 215 entries (8170 bytes) are kept.
    if (used > kEnumBuffer) break;  // one call reads one buffer
    entries.push_back(std::move(e));
  }
  return true;
}

CNetBrowseTree::Item* CNetBrowseTree::Insert(Item* parent, std::string text, int image, bool sorted) {
  auto& list = parent ? parent->children : roots_;
  auto item = std::make_unique<Item>();
  item->text = std::move(text);
  item->image = image;
  item->parent = parent;
  auto at = list.end();
  // A sorted item goes before the first one that is not smaller, so of two equal texts the newer
  // stands first. Unsorted items go to the end.
  if (sorted)
    at = std::find_if(list.begin(), list.end(), [&](const auto& i) { return !item_before(*i, item->text); });
  return list.insert(at, std::move(item))->get();
}

void CNetBrowseTree::Fill() {
  roots_.clear();
  // The selection points into the items just freed, so it has to go with them.
  selected_ = nullptr;
  CInstApp* app = static_cast<CInstApp*>(SfwApp());
  if (!app) return;
  // The image list: 16 x 16 pictures side by side in bitmap 102.
  images_ = 0;
  if (const ResourceFile* lib = app->ResourceLibrary())
    if (const std::string* b = lib->Bitmap("102"); b && b->size() >= 12) {
      // Bytes 4 to 7 are read as the width, low byte first; a width of 64 gives 4 pictures, zero
      // or a negative one gives none.
      const auto* p = reinterpret_cast<const unsigned char*>(b->data());
      const int32_t width = static_cast<int32_t>(p[4] | p[5] << 8 | p[6] << 16 | static_cast<uint32_t>(p[7]) << 24);
      images_ = width > 0 ? width / 16 : 0;
    }
  if (app->m_platform != 0) {
    provider_ = app->LoadText(450);
  } else {
    provider_.clear();
    std::string key_path = app->LoadText(497);
    std::replace(key_path.begin(), key_path.end(), '\\', '^');
    CsfwRegKey key;
    std::string name;
    const std::string value = app->LoadText(498);
    // A failed open, a failed read or a name of 200 bytes or more leaves the provider empty, and
    // text 456 steps in below.
    if (!key_path.empty() && key.Open(key_path, CsfwRegKey::kOpenRead, HKEY_LOCAL_MACHINE) == 0 &&
        key.GetString(value, name) == 0 && name.size() < 200)
      provider_ = name;
    if (provider_.empty()) provider_ = app->LoadText(456);
  }
  const std::string self = app->LoadText(439);
  Insert(nullptr,
         app->FormatById(463, std::array<FmtArg, 2>{FmtArg(self), FmtArg(Clip(app->m_computerName, 16))}),
         kThisComputer, false);
  Item* provider = Insert(nullptr, provider_, kProvider, false);
  Insert(provider, kDomainsPlaceholder, kProvider, false);
  Show();
}

// Does nothing for computers, for empty branches and for branches whose first child is no
// placeholder, so repeated notifications do not read the network again.
void CNetBrowseTree::Expand(Item* item) {
  if (!item || (item->image != kProvider && item->image != kDomain) || item->children.empty()) return;
  const std::string first = Clip(item->children.front()->text, 18);
  NetResource res;
  res.scope = RESOURCE_GLOBALNET;
  res.provider = provider_;
  int image;
  if (first == kDomainsPlaceholder) {
    // The display type stays 0 here, which makes EnumContainers list domains instead of servers.
    res.usage = RESOURCEUSAGE_RESERVED | RESOURCEUSAGE_CONTAINER;
    image = kDomain;
  } else if (first == kServersPlaceholder) {
    res.display_type = RESOURCEDISPLAYTYPE_DOMAIN;
    res.usage = RESOURCEUSAGE_CONTAINER;
    res.remote_name = Clip(item->text, 18);
    image = kServer;
  } else {
    return;  // read before
  }
  item->children.erase(item->children.begin());
  if (selected_ && selected_->parent == item) selected_ = item;
  backend().set_wait_cursor(true);
  std::vector<NetResource> entries;
  // The placeholder is already gone, so a failed or empty enumeration leaves an empty branch that
  // is not asked again until the next Fill.
  if (EnumContainers(res, entries))
    for (const NetResource& e : entries) {
      if (image == kDomain) {
        Item* d = Insert(item, e.remote_name, kDomain, true);
        Insert(d, kServersPlaceholder, kDomain, false);
      } else {
        // The two leading characters are cut, so "\\SRV1" is stored as "SRV1"; ShowChoice and
        // Describe put the backslashes back.
        Insert(item, e.remote_name.size() > 2 ? e.remote_name.substr(2) : std::string(), kServer, true);
      }
    }
  backend().set_wait_cursor(false);
  Show();
}

// Only servers and this computer reach the target field; choosing a provider or a domain leaves
// its text as it was.
void CNetBrowseTree::ShowChoice(Item* item) {
  if (!target_ || !item) return;
  CInstApp* app = static_cast<CInstApp*>(SfwApp());
  const std::string text = Clip(item->text, 16);
  if (item->image == kServer) target_->SetWindowText("\\\\" + text);
  else if (item->image == kThisComputer && app) target_->SetWindowText("\\\\" + app->m_computerName);
}

void CNetBrowseTree::OnNotify(TreeNotify code, Item* item) {
  switch (code) {
    case TVN_ITEMEXPANDING: Expand(item); break;
    case TVN_SELCHANGED:
      selected_ = item;
      ShowChoice(item);
      break;
    // Focus writes the selected computer again over whatever the field holds; without a selection
    // nothing happens.
    case NM_SETFOCUS: ShowChoice(selected_); break;
  }
}

void CNetBrowseTree::ExpandAll() {
  // Breadth first: a provider's domains, then each domain's servers.
  for (bool again = true; again;) {
    again = false;
    // Branches are collected first and opened afterwards, because Expand changes the child lists
    // that the walk is going through.
    std::vector<Item*> todo;
    auto walk = [&](auto& self, const std::vector<std::unique_ptr<Item>>& list) -> void {
      for (const auto& i : list) {
        if (!i->children.empty() &&
            (i->children.front()->text == kDomainsPlaceholder || i->children.front()->text == kServersPlaceholder))
          todo.push_back(i.get());
        else self(self, i->children);
      }
    };
    walk(walk, roots_);
    for (Item* i : todo) {
      Expand(i);
      // The loop ends because Expand removes the placeholder of each collected branch: one pass
      // opens the provider, the next its domains, and the last finds nothing.
      again = true;
    }
  }
}

std::string CNetBrowseTree::Describe() const {
  std::string out;
  auto walk = [&](auto& self, const std::vector<std::unique_ptr<Item>>& list, int depth) -> void {
    for (const auto& i : list) {
      if (i->text == kDomainsPlaceholder || i->text == kServersPlaceholder) continue;
      if (!out.empty()) out += "\n";
      out += std::string(static_cast<size_t>(depth) * 2, ' ') + (i->image == kServer ? "\\\\" : "") + i->text;
      self(self, i->children, depth + 1);
    }
  };
  walk(walk, roots_, 0);
  return out;
}

void CNetBrowseTree::Show() {
  // One line of the page: the items in display order.
  std::string line = Describe();
  for (size_t at; (at = line.find("\n")) != std::string::npos;) {
    // The indentation after the line break goes too, so "NET\n  SALES" becomes "NET, SALES".
    size_t end = at + 1;
    while (end < line.size() && line[end] == ' ') ++end;
    line.replace(at, end - at, ", ");
  }
  if (control_) control_->SetWindowText(line);
}

}  // namespace dbsetup
