#pragma once

#include <cstddef>
#include <cstdint>

// UTF-16 <-> UTF-8. A count of -1 means the source runs up to its terminator.
// No conversion reads past the count, nor past a terminator.
namespace Corvanta::String {

// Result codes of the conversions: 0 when the terminator was converted; 1
// when the destination filled up first (for UTF-16 -> UTF-8, the byte count
// of the code point that did not fit); negative when the source ended early
// or holds a sequence that cannot be converted (see each function).
//
// Surrogate pairs become one code point; an unpaired surrogate is encoded as
// it is; a high surrogate as the last unit of the count gives -1, as does a
// count that runs out before a terminator. The destination is terminated
// whenever there is room. The outputs (may be null) receive the bytes
// written (terminator included when written) and the units read.
int Utf16ToUtf8(char* destination, size_t size, const char16_t* source, ptrdiff_t count, size_t* bytesWritten,
                size_t* unitsRead);
int Utf16ToUtf8(char* destination, size_t size, const char16_t* source);

// Values above 0x10FFFF become U+FFFD. A sequence cut off by the count, or
// whose continuation byte is not 10xxxxxx (the terminator included), ends
// the conversion with minus the sequence's length; a byte that cannot lead
// a sequence gives -1, as does a count that runs out before a terminator.
int Utf8ToUtf16(char16_t* destination, size_t capacity, const char* source, ptrdiff_t count, size_t* unitsWritten,
                size_t* bytesRead);

// Bytes the UTF-8 form needs, terminator included; -1 when the source ends
// before a terminator or inside a surrogate pair, or is null or empty.
ptrdiff_t Utf16ToUtf8Length(const char16_t* source, ptrdiff_t count, size_t* unitsRead);
// Units the UTF-16 form needs, terminator included; minus the sequence's
// length for a sequence cut off or broken; -1 when the source ends before a
// terminator.
ptrdiff_t Utf8ToUtf16Length(const char* source, ptrdiff_t count, size_t* bytesRead);

// Code points in byteLength bytes; false at a byte that cannot lead, a bad
// continuation byte or a sequence running past the length.
bool Utf8CharCount(const char* text, size_t byteLength, size_t* count);
// 1 for ASCII (0 for the terminator), 2..4 by the lead byte, 0 for a byte that cannot lead.
int Utf8SequenceLength(const char* text);
// The code point at the cursor, which moves past the sequence. A bad
// continuation byte gives U+FFFD and the cursor stops at that byte, so it
// never moves past a terminator; a byte that cannot lead gives U+FFFD and
// moves one byte.
uint32_t DecodeUtf8(const char** cursor);
// Writes the code point's bytes (1 to 6, values up to 0x7FFFFFFF; larger
// values as U+FFFD) and a terminator; returns the bytes before it. The
// buffer needs 7 bytes.
size_t EncodeUtf8(char* buffer, uint32_t codePoint);
// UTF-16 units before the terminator; 0 for null.
size_t WideLength(const char16_t* text);

}  // namespace Corvanta::String
