// A partial file of arbitrary bytes on disk, opened as the streaming storage
// opens one: the trailer readers, and the open that adopts a trailer or
// starts the file again, must never read or write outside what they checked.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/file/CurrentStack.h"
#include "base/file/ErrorState.h"
#include "base/file/File.h"
#include "base/streaming/storage/PartialFile.h"
#include "base/streaming/storage/internal/StackIo.h"

namespace {

void NoSleep(uint32_t) {}

const std::string& Path() {
  static const std::string path = "/dev/shm/qh-partialfile-fuzz-" + std::to_string(::getpid());
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Corvanta::Storage;
  SetPartialFileSleep(NoSleep);
  if (FILE* f = std::fopen(Path().c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  Corvanta::File::Layer* stack = Corvanta::File::AcquireLocalStack();
  Corvanta::File::Handle* handle = nullptr;
  if (internal::OpenOn(stack, Path().c_str(), Corvanta::File::MODE_READ_EXISTING_SHARED, &handle)) {
    Bitfield* bits = nullptr;
    uint64_t storedSize = 0;
    if (ReadPartialFileTrailer(stack, handle, &bits, nullptr, &storedSize, nullptr))
      GetBitfieldFactory()->Destroy(bits);
    IsPartialFileTailComplete(stack, handle, size / 2, size);
    internal::CloseOn(stack, handle);
  }
  // The size the trailer claims, when there is one, so the open may adopt it.
  uint64_t claimed = size >= 24 ? 0 : 1;
  if (size >= 24)
    for (int i = 7; i >= 0; --i) claimed = (claimed << 8) | data[size - 24 + 12 + i];
  if (claimed <= (1u << 20)) {
    if (PartialFile* file = OpenPartialFile(stack, Path().c_str(), claimed, 0, nullptr)) {
      uint8_t buffer[64];
      file->Read(buffer, 0, claimed < sizeof buffer ? claimed : sizeof buffer);
      file->GetLocalBytesInRange(0, claimed);
      delete file;
    }
  }
  Corvanta::File::Layer::Release(stack);
  std::remove(Path().c_str());
  Corvanta::GetErrorState().SetChain(nullptr);
  return 0;
}
