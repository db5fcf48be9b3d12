#pragma once

#include <cstddef>
#include <string>

// Function objects for containers keyed by strings. Each takes plain text
// pointers, pointers to text pointers and standard strings. A null text is
// less than any other, equal to none, and hashes to the FNV offset basis.
namespace Corvanta::String {

struct LessFunctor {
  bool operator()(const char* a, const char* b) const;
  bool operator()(const char* const* a, const char* const* b) const;
  bool operator()(const std::string& a, const std::string& b) const;
};

struct LessNoCaseFunctor {
  bool operator()(const char* a, const char* b) const;
  bool operator()(const char* const* a, const char* const* b) const;
  bool operator()(const std::string& a, const std::string& b) const;
};

struct EqualFunctor {
  bool operator()(const char* a, const char* b) const;
  bool operator()(const char* const* a, const char* const* b) const;
  bool operator()(const std::string& a, const std::string& b) const;
};

struct EqualNoCaseFunctor {
  bool operator()(const char* a, const char* b) const;
  bool operator()(const char* const* a, const char* const* b) const;
  bool operator()(const std::string& a, const std::string& b) const;
};

// 32-bit FNV-1a of the bytes.
struct HashFunctor {
  size_t operator()(const char* text) const;
  size_t operator()(const char* const* text) const;
  size_t operator()(const std::string& text) const;
};

// 32-bit FNV-1a of the bytes with a-z upper-cased, so that texts
// EqualNoCaseFunctor calls equal hash alike.
struct HashNoCaseFunctor {
  size_t operator()(const char* text) const;
  size_t operator()(const char* const* text) const;
  size_t operator()(const std::string& text) const;
};

// An integer key is its own hash.
struct IntegerHashFunctor {
  template <typename T>
  size_t operator()(T value) const {
    return static_cast<size_t>(value);
  }
};

}  // namespace Corvanta::String
