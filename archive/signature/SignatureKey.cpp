/*
 * Fills, replaces and wipes the secret parts and name of an archive's signing key.
 * SetArchiveSigningKey resolves the handle through an ArchiveLock, creates the key on first use
 * and refills it afterwards. Part's destructor also goes through Part::Assign, so replacement and
 * destruction share one wiping path.
 */
#include "archive/signature/SignatureKey.h"

#include <strings.h>

#include <cstring>

#include "archive/frame/Archive.h"
#include "archive/frame/ArchiveLibrary.h"

namespace {

// Unlike a memset just before a release, explicit_bzero is not optimised away.
void Wipe(void* bytes, size_t length) {
  if (length > 0) explicit_bzero(bytes, length);
}

void WipeString(std::string* text) {
  Wipe(text->data(), text->size());
  text->clear();
}

}  // namespace

template <size_t Inline>
void SignatureKey::Part<Inline>::Assign(const uint8_t* bytes, uint32_t length) {
  Wipe(inline_, sizeof inline_);
  if (heap_) {
    // length_ must still hold the old size here; it changes only after the wipe.
    Wipe(heap_.get(), length_);
    heap_.reset();
  }
  length_ = length;
  uint8_t* target = inline_;
  // For Part<256>, 256 bytes stay inline and 257 go to the heap.
  if (length > Inline) {
    heap_.reset(new uint8_t[length]());
    target = heap_.get();
  }
  if (bytes != nullptr && length > 0) std::memcpy(target, bytes, length);
}

// The template's body is in this source file, so each size in use needs instantiating here.
template class SignatureKey::Part<4>;
template class SignatureKey::Part<256>;

void SignatureKey::Assign(const uint8_t* firstBytes, uint32_t firstLength, const uint8_t* secondBytes,
                          uint32_t secondLength, const uint8_t* thirdBytes, uint32_t thirdLength, const char* keyName) {
  first.Assign(firstBytes, firstLength);
  second.Assign(secondBytes, secondLength);
  third.Assign(thirdBytes, thirdLength);
  WipeString(&name);
  name = keyName != nullptr ? keyName : "";
}

SignatureKey::~SignatureKey() { WipeString(&name); }

bool SetArchiveSigningKey(ArchiveHandle handle, const uint8_t* first, uint32_t firstLength, const uint8_t* second,
                          uint32_t secondLength, const uint8_t* third, uint32_t thirdLength, const char* name) {
  Corvanta::Ulvik::ArchiveLock lock(handle);
  Archive* archive = lock.Get();
  if (archive == nullptr) return false;
  if (archive->signatureKey == nullptr) archive->signatureKey = new SignatureKey;
  archive->signatureKey->Assign(first, firstLength, second, secondLength, third, thirdLength, name);
  return true;
}
