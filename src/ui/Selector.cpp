#include "src/ui/Selector.h"

#include <algorithm>

namespace ui {

void Selector::Add(Selectable& selectable) {
  if (std::find(members.begin(), members.end(), &selectable) == members.end()) members.push_back(&selectable);
  OnSelectionChanged(selectable);
}

void Selector::OnSelectionChanged(Selectable& selectable) {
  const auto listed = [&] { return std::find(selected.begin(), selected.end(), &selectable); };
  if (selectable.selected) {
    if (!multiselect) {
      // Last selected first. Each unselection comes back here for its item and
      // reaches the handler before the new selection does. The selectable itself
      // stays: recording a member that is already selected keeps it selected.
      for (;;) {
        auto it = std::find_if(selected.rbegin(), selected.rend(), [&](Selectable* s) { return s != &selectable; });
        if (it == selected.rend()) break;
        Selectable* previous = *it;
        selected.erase(std::next(it).base());
        previous->SetSelected(false);
      }
    }
    if (listed() == selected.end()) selected.push_back(&selectable);
  } else if (auto it = listed(); it != selected.end()) {
    selected.erase(it);
  }
  if (selectionHandler) selectionHandler(selectable);
}

}  // namespace ui
