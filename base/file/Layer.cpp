/*
 * Builds stacks of request handlers and sends each request down the stack until a layer with a
 * filled slot answers it. Every layer owns one reference on the layer below, so dropping the last
 * reference to a top layer can free the whole chain. Functions that change a stack take the new
 * reference before giving up the old one.
 */
#include "base/file/Layer.h"

#include <vector>

namespace Corvanta::File {

Layer* Layer::Create(const OperationTable* table, Layer* lower) {
  auto* layer = new Layer{};
  for (int i = 0; i < kSlotCount; ++i) layer->slots[i] = table ? table->slots[i] : nullptr;
  layer->source = table;
  layer->references.store(1, std::memory_order_relaxed);
  layer->lower = nullptr;
  Assign(layer->lower, lower);
  return layer;
}

void Layer::AddReference(Layer* layer) {
  if (layer) layer->references.fetch_add(1, std::memory_order_relaxed);
}

void Layer::Assign(Layer*& reference, Layer* layer) {
  if (reference == layer) return;
  // The order matters when popping: the lower layer may be held only by the old top, and releasing
  // that first would free the layer about to be stored.
  AddReference(layer);
  Layer* old = reference;
  reference = layer;
  Release(old);
}

void Layer::Release(Layer* layer) {
  // Iterative so a deep stack cannot exhaust the C stack while it unwinds.
  while (layer && layer->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    Layer* lower = layer->lower;
    delete layer;
    layer = lower;
  }
}

bool Dispatch(Layer* stack, Request& request) {
  if (stack == nullptr) return false;
  const int slot = SlotOf(request.op);
  if (request.op < 0 || slot >= kSlotCount || request.op % 4 != 0) return false;
  Layer* layer = stack;
  // Keeps the layer alive while its handler runs, even if the handler replaces the stack.
  Layer::AddReference(layer);
  while (layer) {
    if (Operation op = layer->slots[slot]) {
      bool ok = op(layer, request);
      Layer::Release(layer);
      return ok;
    }
    Layer* lower = layer->lower;
    // Taken before the current layer is released, since that layer may be the only holder of its
    // lower one.
    Layer::AddReference(lower);
    Layer::Release(layer);
    layer = lower;
  }
  return false;
}

void PushLayer(Layer*& stack, const OperationTable* table) {
  Layer* layer = Layer::Create(table, stack);
  Layer* old = stack;
  stack = layer;
  Layer::Release(old);  // the new layer holds it now
}

Layer* FindLayer(Layer* stack, const OperationTable* table) {
  for (Layer* layer = stack; layer; layer = layer->lower) {
    if (layer->source == table) {
      Layer::AddReference(layer);
      return layer;
    }
  }
  return nullptr;
}

bool PopLayerIf(Layer*& stack, const OperationTable* table) {
  if (stack == nullptr || stack->source != table) return false;
  Layer::Assign(stack, stack->lower);
  return true;
}

Layer* CloneStack(Layer* stack) {
  std::vector<const OperationTable*> tables;
  for (Layer* layer = stack; layer; layer = layer->lower) tables.push_back(layer->source);
  Layer* clone = nullptr;
  for (auto it = tables.rbegin(); it != tables.rend(); ++it) PushLayer(clone, *it);
  return clone;
}

void FillEmptySlots(Layer* stack) {
  if (stack == nullptr) return;
  for (int slot = 0; slot < kSlotCount; ++slot) {
    if (stack->slots[slot]) continue;
    Layer* layer = stack;
    // Going downwards, each entry is read before the next step overwrites it.
    for (; layer->lower; layer = layer->lower) layer->slots[slot] = layer->lower->slots[slot];
    layer->slots[slot] = nullptr;
  }
}

}  // namespace Corvanta::File
