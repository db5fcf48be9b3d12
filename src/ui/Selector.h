#pragma once

#include <functional>
#include <vector>

#include "src/json/Elements.h"
#include "src/ui/Layer.h"
#include "src/ui/Selectable.h"

namespace ui {

// Groups selectables; without multiselect, selecting one unselects the others.
class Selector : public Layer {
 public:
  using SelectionHandler = std::function<void(Selectable&)>;

  // Becomes a member once; its current state is recorded in every case.
  void Add(Selectable& selectable);
  void OnSelectionChanged(Selectable& selectable);

  SelectionHandler selectionHandler;
  bool multiselect = false;
  std::vector<Selectable*> members;
  std::vector<Selectable*> selected;  // in the order of selection
};

// A panel that the loader fills with radio buttons made from its template, all
// joined to its own selector.
class RadioButtonPanel : public Layer {
 public:
  bool IsInteractive() const override { return false; }

  json::Object buttonTemplate;
  Selector selector;
  float gapX = 0;
  float gapY = 0;
};

}  // namespace ui
