#pragma once

#include "base/file/Layer.h"

namespace Corvanta::File {

// The process-wide cell that holds the current stack. Reading the top with a
// reference on it and replacing the top happen under one lock, so no thread
// takes a reference on a layer another thread is releasing.
struct StackCell;

// Created on first use holding one placeholder layer.
StackCell& GetCurrentStack();

// Every function returning a Layer* gives the caller one reference to drop
// with Layer::Release.
Layer* AcquireStack();
// The stack beneath the streamed-file layer when that layer is on the current
// stack, else the whole current stack: for work that must reach the local disk.
Layer* AcquireLocalStack();
// Names the streamed-file layer's table for AcquireLocalStack.
void SetStreamedFileTable(const OperationTable* table);

// Pushes a layer made from `table` onto the current stack.
void PushCurrentLayer(const OperationTable* table);
Layer* FindLayerInCurrentStack(const OperationTable* table);
// On the current stack: every slot holding the old table's entry for its code
// takes the new table's entry, and layers made from `from` now name `to`.
void ReplaceTable(const OperationTable* from, const OperationTable* to);
// Installs `stack` as the current one (a fresh placeholder when null) and
// hands the previous current stack back through the reference.
void SwapStack(Layer*& stack);

// The placeholder's entry for every code: replaces the placeholder by the
// default stack (POSIX layer over the base layer) and runs the request there.
bool InstallDefaultStack(Layer* self, Request& request);

const OperationTable* PlaceholderTable();
// Fails every operation without touching the error state, except Shutdown.
const OperationTable* BaseTable();

// Module shutdown: dispatches Shutdown, then drops the stack and the cell so
// that a later request starts again from the placeholder.
void ShutdownFileModule();

}  // namespace Corvanta::File
