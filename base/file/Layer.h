#pragma once

#include <atomic>
#include <cstdint>

#include "base/file/Request.h"

namespace Corvanta::File {

struct Layer;

// An operation entry: answers the request or passes it to `self->lower`.
using Operation = bool (*)(Layer* self, Request& request);

// The source a layer copies its slots from; its address names the layer kind.
struct OperationTable {
  Operation slots[kSlotCount];
};

// A reference-counted layer of a stack. A stack is a reference to its top.
struct Layer {
  Layer* lower;  // one reference held
  Operation slots[kSlotCount];
  const OperationTable* source;
  std::atomic<int32_t> references;

  static Layer* Create(const OperationTable* table, Layer* lower);
  static void AddReference(Layer* layer);
  // Stores `layer` in `reference`, taking a reference on it and dropping the old one.
  static void Assign(Layer*& reference, Layer* layer);
  // Drops one reference; the last one frees the layer and releases its lower layer.
  static void Release(Layer* layer);
};

// Runs the request on the first layer from `stack` down whose slot for the
// code is filled. False, with the error state untouched, when none is.
bool Dispatch(Layer* stack, Request& request);

// Makes a layer from `table` on top of `stack`.
void PushLayer(Layer*& stack, const OperationTable* table);
// A reference to the highest layer made from `table`, or null.
Layer* FindLayer(Layer* stack, const OperationTable* table);
// When the top was made from `table`, the stack becomes its lower layer.
bool PopLayerIf(Layer*& stack, const OperationTable* table);
// Fresh layers made from the same tables, bottom first; slot changes are not copied.
Layer* CloneStack(Layer* stack);
// For every code the top leaves empty, each layer takes the entry of the
// layer below it and the bottom layer's entry is cleared.
void FillEmptySlots(Layer* stack);

}  // namespace Corvanta::File
