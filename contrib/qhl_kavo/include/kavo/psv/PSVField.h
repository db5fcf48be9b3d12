/*
 * Maps one column of a text table to one part of a row struct, in both directions. The abstract
 * base lets a reader or writer treat a row's columns alike: it checks a column's type, then parses
 * or formats cell by cell. One implementation works on a struct member through the value traits of
 * its type, the other on text passed through a pair of callbacks. Both hold a default that an
 * empty cell stands for when read and that is left empty when written.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>

#include "kavo/psv/PSVHeader.h"
#include "kavo/psv/PSVValues.h"

namespace kavo {

// Field flags.
enum PSVFieldFlags : uint32_t {
  PSV_REQUIRED = 1,         // the column must exist and every cell be non-empty
  PSV_ANY_TYPE = 2,         // a text field takes a column of any type, unchanged
  PSV_ALWAYS_WRITE = 4,     // a default value is still written
  PSV_COLUMN_REQUIRED = 8,  // the column must exist; empty cells give the default
};

namespace internal {

template <typename Entry>
class PSVFieldBase {
 public:
  PSVFieldBase(std::string name, uint32_t flags) : name_(std::move(name)), flags_(flags) {}
  virtual ~PSVFieldBase() = default;

  // An empty cell stores the default; false means bad data.
  virtual bool Parse(const char* text, size_t length, const PSVColumn& column, Entry& entry) = 0;
  // The cell's length; written only when it fits. 0 for a default value
  // unless PSV_ALWAYS_WRITE.
  virtual size_t Format(char* buffer, size_t capacity, const PSVColumn& column, const Entry& entry) const = 0;
  virtual bool AcceptsColumn(const PSVColumn& column) const = 0;
  virtual uint32_t GetColumnSize() const = 0;
  virtual uint32_t GetColumnType() const = 0;
  virtual bool IsDefault(const Entry& entry) const = 0;

  const std::string& Name() const { return name_; }
  uint32_t Flags() const { return flags_; }
  // Either flag is enough: flags 5 (1 + 4) give 5 & 9 = 1, so true, while flags 6 (2 + 4) give 0,
  // so false.
  bool MustHaveColumn() const { return flags_ & (PSV_REQUIRED | PSV_COLUMN_REQUIRED); }
  int boundIndex = -1;
  // Set by the first non-empty cell that parses. Nothing in these classes clears it, so it carries
  // over to a later read unless the caller resets it.
  bool seen = false;

 private:
  std::string name_;
  uint32_t flags_;
};

template <typename Entry, typename Value>
class PSVField : public PSVFieldBase<Entry> {
  using T = psv::Traits<Value>;

 public:
  PSVField(std::string name, Value Entry::*member, uint32_t flags, Value defaultValue)
      : PSVFieldBase<Entry>(std::move(name), flags), member_(member), default_(std::move(defaultValue)) {}

  bool Parse(const char* text, size_t length, const PSVColumn& column, Entry& entry) override {
    if (length == 0) {
      entry.*member_ = default_;
      return true;
    }
    if (!T::Parse(text, length, column, &(entry.*member_))) return false;
    // Not reached for an empty cell, so a column of only empty cells leaves this false. The this->
    // is needed because the base class depends on a template parameter.
    this->seen = true;
    return true;
  }
  size_t Format(char* buffer, size_t capacity, const PSVColumn&, const Entry& entry) const override {
    // Leaving the cell empty loses nothing, since Parse turns an empty cell back into the same
    // default.
    if (!(this->Flags() & PSV_ALWAYS_WRITE) && IsDefault(entry)) return 0;
    return T::Format(entry.*member_, buffer, capacity);
  }
  bool AcceptsColumn(const PSVColumn& column) const override {
    // The flag only has an effect on text values; for other types the traits still decide.
    if ((this->Flags() & PSV_ANY_TYPE) && T::kType == PSV_STRING) return true;
    return T::Accepts(column);
  }
  uint32_t GetColumnSize() const override { return T::kSize; }
  uint32_t GetColumnType() const override { return T::kType; }
  bool IsDefault(const Entry& entry) const override { return entry.*member_ == default_; }

 private:
  Value Entry::*member_;
  Value default_;
};

// A text column produced by a getter and stored by a setter.
template <typename Entry>
class PSVFieldGetSet : public PSVFieldBase<Entry> {
 public:
  using Getter = std::function<std::string(const Entry&)>;
  using Setter = std::function<bool(Entry&, const std::string&)>;

  PSVFieldGetSet(std::string name, Getter get, Setter set, uint32_t flags, std::string defaultText)
      : PSVFieldBase<Entry>(std::move(name), flags),
        get_(std::move(get)),
        set_(std::move(set)),
        default_(std::move(defaultText)) {}

  bool Parse(const char* text, size_t length, const PSVColumn&, Entry& entry) override {
    // The default goes through the setter too, so its side effects happen for empty cells and it
    // can reject them.
    if (length == 0) return set_(entry, default_);
    if (!set_(entry, std::string(text, length))) return false;
    this->seen = true;
    return true;
  }
  size_t Format(char* buffer, size_t capacity, const PSVColumn&, const Entry& entry) const override {
    // Fetched once and used for both the comparison and the output; calling IsDefault here would
    // run the getter twice.
    std::string text = get_(entry);
    if (!(this->Flags() & PSV_ALWAYS_WRITE) && text == default_) return 0;
    return psv::Traits<std::string>::Format(text, buffer, capacity);
  }
  bool AcceptsColumn(const PSVColumn& column) const override {
    return (this->Flags() & PSV_ANY_TYPE) || column.type == PSV_STRING;
  }
  uint32_t GetColumnSize() const override { return 0; }
  uint32_t GetColumnType() const override { return PSV_STRING; }
  bool IsDefault(const Entry& entry) const override { return get_(entry) == default_; }

 private:
  // The callbacks may be tied to one owner: those from TaggedManifest::AddTagsField capture its
  // this pointer, so they must not outlive that manifest.
  Getter get_;
  Setter set_;
  std::string default_;
};

}  // namespace internal
}  // namespace kavo
