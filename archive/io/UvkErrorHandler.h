#pragma once

#include <cstdint>

namespace System_Ulvik {
struct FileStream;
}

namespace Corvanta::Ulvik {

// What a stream does when reading or writing a file inside an archive
// fails. This handler repairs nothing: every answer is "not handled", so
// the failure stands.
class UvkErrorHandler {
public:
    virtual ~UvkErrorHandler() = default;
    virtual bool HandleReadUVKFileError(System_Ulvik::FileStream*, void*, uint64_t, uint32_t*) { return false; }
    virtual bool HandleWriteFileError(System_Ulvik::FileStream*, const void*, uint64_t) { return false; }
    virtual bool HandleNonStreamableFileError(System_Ulvik::FileStream*, void*, uint64_t, uint32_t) { return false; }
    virtual bool HandleInitSectorTableError(System_Ulvik::FileStream*, void*, uint64_t, uint32_t) { return false; }
    virtual bool HandleReadChecksumError(System_Ulvik::FileStream*) { return false; }
    // A block whose MD5 did not match; true when the data (and maybe the
    // digest) were fetched again and should be checked once more.
    virtual bool HandleMD5BlockError(System_Ulvik::FileStream*, uint8_t*, uint64_t, uint32_t, uint32_t, uint32_t,
                                     uint8_t*) {
        return false;
    }
    // True lets a damaged sector be skipped while the rest is produced.
    virtual bool RecordBadBlock(uint32_t) { return false; }
};

}  // namespace Corvanta::Ulvik
