/*
 * Steps through a list of owned item windows one at a time, creating a window only when its turn
 * comes.
 */
#include "billboard.h"

namespace dbsetup {

void CsfwBillboard::Add(std::unique_ptr<CsfwBillboardItem> item) {
  item->owner = this;
  items_.push_back(std::move(item));
}

bool CsfwBillboard::ShowNext() {
  if (current_ >= 0 && current_ < static_cast<int>(items_.size()) && items_[current_]->IsWindow())
    items_[current_]->ShowWindow(false);
  if (current_ + 1 >= static_cast<int>(items_.size())) {
    // With three items the index parks at 3, so further calls hide nothing and return false again.
    current_ = static_cast<int>(items_.size());
    return false;
  }
  CsfwBillboardItem& next = *items_[++current_];
  if (!next.IsWindow()) next.CreateWindow("", parent_, ntshim::ui::Rect{next.x, next.y, next.x, next.y});
  next.ShowWindow(true);
  return true;
}

}  // namespace dbsetup
