// The billboard sequence of the framework: item windows shown one after
// the other over a parent window, each for its display time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ntshim/ui/afx.h"

namespace dbsetup {

class CsfwBillboard;

// One item window: how long it stays (seconds), where it stands, its owner.
class CsfwBillboardItem : public ntshim::ui::CWnd {
 public:
  CsfwBillboardItem(int seconds, int x, int y) : seconds(seconds), x(x), y(y) {}
  int seconds, x, y;
  CsfwBillboard* owner = nullptr;
};

class CsfwBillboard {
 public:
  CsfwBillboard(ntshim::ui::CWnd* parent, intptr_t parameter) : parent_(parent), parameter_(parameter) {}
  // Takes the item; it shows at its place over the parent when its turn comes.
  void Add(std::unique_ptr<CsfwBillboardItem> item);
  // Hides the current item and shows the next; false (nothing shown) after
  // the last one or without items.
  bool ShowNext();
  int Current() const { return current_; }
  intptr_t Parameter() const { return parameter_; }
  const std::vector<std::unique_ptr<CsfwBillboardItem>>& Items() const { return items_; }

 private:
  ntshim::ui::CWnd* parent_;
  intptr_t parameter_;
  std::vector<std::unique_ptr<CsfwBillboardItem>> items_;
  int current_ = -1;
};

}  // namespace dbsetup
