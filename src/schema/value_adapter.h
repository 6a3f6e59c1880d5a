// ValueAdapter: lets valijson read a norvale::Value, as a schema document or
// as the document checked against one, without copying it. The adapter and
// its arrays, objects and iterators refer to values inside the document,
// which must outlive them; only the frozen copies valijson keeps of enum and
// const values hold a Value of their own (a cheap shared copy).
// Numbers are doubles: one with no fraction is also an integer (read as
// int64_t when it fits). Files and images are none of JSON's kinds, so no type admits them.
// Included by schema.cc and its tests only: valijson stays out of the rest.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include <valijson/exceptions.hpp>
#include <valijson/internal/adapter.hpp>
#include <valijson/internal/basic_adapter.hpp>
#include <valijson/internal/frozen_value.hpp>

#include "base/value.h"

// valijson reads these classes by its own names (getString, isArray,
// iterator_category, ...), not ours.
// NOLINTBEGIN(readability-identifier-naming)
namespace norvale::schema {

class ValueAdapter;
class ValueArrayIterator;
class ValueMemberIterator;

using ValueMember = std::pair<std::string, ValueAdapter>;

// A number without a fraction is an integer, however large.
inline bool IsWhole(double d) { return std::isfinite(d) && std::trunc(d) == d; }

// Doubles in [-2^63, 2^63) convert to int64_t exactly when they are whole.
inline bool IsWholeInt64(double d) {
  return IsWhole(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0;
}

// An array of the document, as valijson iterates it.
class ValueArray {
 public:
  using const_iterator = ValueArrayIterator;
  using iterator = ValueArrayIterator;

  ValueArray() : array_(&Empty()) {}
  explicit ValueArray(const Array& array) : array_(&array) {}

  ValueArrayIterator begin() const;
  ValueArrayIterator end() const;
  size_t size() const { return array_->size(); }

 private:
  static const Array& Empty() {
    static const Array empty;
    return empty;
  }

  const Array* array_;
};

// An object of the document, as valijson iterates and searches it.
class ValueObject {
 public:
  using const_iterator = ValueMemberIterator;
  using iterator = ValueMemberIterator;

  ValueObject() : object_(&Empty()) {}
  explicit ValueObject(const Object& object) : object_(&object) {}

  ValueMemberIterator begin() const;
  ValueMemberIterator end() const;
  // The member named `name`, or end().
  ValueMemberIterator find(const std::string& name) const;
  size_t size() const { return object_->size(); }

 private:
  static const Object& Empty() {
    static const Object empty;
    return empty;
  }

  const Object* object_;
};

// A value valijson keeps beyond the document's life (enum and const values).
class ValueFrozen : public valijson::adapters::FrozenValue {
 public:
  explicit ValueFrozen(Value value) : value_(std::move(value)) {}

  FrozenValue* clone() const override { return new ValueFrozen(value_); }
  bool equalTo(const valijson::adapters::Adapter& other, bool strict) const override;

 private:
  Value value_;
};

// What BasicAdapter reads a value through: its kind and its contents.
class ValueReader {
 public:
  ValueReader() : value_(&Null()) {}
  ValueReader(const Value& value) : value_(&value) {}  // NOLINT: implicit, as valijson converts

  valijson::adapters::FrozenValue* freeze() const { return new ValueFrozen(*value_); }

  std::optional<ValueArray> getArrayOptional() const {
    if (!value_->IsArray()) return {};
    return std::make_optional(ValueArray(value_->AsArray()));
  }
  bool getArraySize(size_t& result) const {
    if (!value_->IsArray()) return false;
    result = value_->AsArray().size();
    return true;
  }
  bool getBool(bool& result) const {
    if (!value_->IsBool()) return false;
    result = value_->AsBool();
    return true;
  }
  bool getDouble(double& result) const {
    if (!value_->IsNumber()) return false;
    result = value_->AsNumber();
    return true;
  }
  bool getInteger(int64_t& result) const {
    if (!value_->IsNumber() || !IsWholeInt64(value_->AsNumber())) return false;
    result = static_cast<int64_t>(value_->AsNumber());
    return true;
  }
  std::optional<ValueObject> getObjectOptional() const {
    if (!value_->IsObject()) return {};
    return std::make_optional(ValueObject(value_->AsObject()));
  }
  bool getObjectSize(size_t& result) const {
    if (!value_->IsObject()) return false;
    result = value_->AsObject().size();
    return true;
  }
  bool getString(std::string& result) const {
    if (!value_->IsString()) return false;
    result = value_->AsString();
    return true;
  }

  static bool hasStrictTypes() { return true; }

  bool isArray() const { return value_->IsArray(); }
  bool isBool() const { return value_->IsBool(); }
  bool isDouble() const { return value_->IsNumber(); }
  bool isInteger() const { return value_->IsNumber() && IsWhole(value_->AsNumber()); }
  bool isNull() const { return value_->IsNull(); }
  bool isNumber() const { return value_->IsNumber(); }
  bool isObject() const { return value_->IsObject(); }
  bool isString() const { return value_->IsString(); }

 private:
  static const Value& Null() {
    static const Value null;
    return null;
  }

  const Value* value_;
};

class ValueAdapter : public valijson::adapters::BasicAdapter<ValueAdapter, ValueArray, ValueMember,
                                                             ValueObject, ValueReader> {
 public:
  ValueAdapter() = default;
  ValueAdapter(const Value& value)
      : BasicAdapter(value) {}  // NOLINT: implicit, as valijson converts
};

class ValueArrayIterator {
 public:
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = ValueAdapter;
  using difference_type = ValueAdapter;
  using pointer = ValueAdapter*;
  using reference = ValueAdapter&;

  explicit ValueArrayIterator(Array::const_iterator it) : it_(it) {}

  ValueAdapter operator*() const { return ValueAdapter(*it_); }
  valijson::adapters::DerefProxy<ValueAdapter> operator->() const {
    return valijson::adapters::DerefProxy<ValueAdapter>(**this);
  }
  bool operator==(const ValueArrayIterator& other) const { return it_ == other.it_; }
  bool operator!=(const ValueArrayIterator& other) const { return it_ != other.it_; }
  const ValueArrayIterator& operator++() {
    ++it_;
    return *this;
  }
  ValueArrayIterator operator++(int) {
    ValueArrayIterator before = *this;
    ++it_;
    return before;
  }
  const ValueArrayIterator& operator--() {
    --it_;
    return *this;
  }
  void advance(std::ptrdiff_t n) { it_ += n; }

 private:
  Array::const_iterator it_;
};

class ValueMemberIterator {
 public:
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = ValueMember;
  using difference_type = ValueMember;
  using pointer = ValueMember*;
  using reference = ValueMember&;

  explicit ValueMemberIterator(Object::ConstIterator it) : it_(it) {}

  ValueMember operator*() const { return ValueMember(it_->first, ValueAdapter(it_->second)); }
  valijson::adapters::DerefProxy<ValueMember> operator->() const {
    return valijson::adapters::DerefProxy<ValueMember>(**this);
  }
  bool operator==(const ValueMemberIterator& other) const { return it_ == other.it_; }
  bool operator!=(const ValueMemberIterator& other) const { return it_ != other.it_; }
  const ValueMemberIterator& operator++() {
    ++it_;
    return *this;
  }
  ValueMemberIterator operator++(int) {
    ValueMemberIterator before = *this;
    ++it_;
    return before;
  }
  const ValueMemberIterator& operator--() {
    --it_;
    return *this;
  }

 private:
  Object::ConstIterator it_;
};

inline bool ValueFrozen::equalTo(const valijson::adapters::Adapter& other, bool strict) const {
  return ValueAdapter(value_).equalTo(other, strict);
}

inline ValueArrayIterator ValueArray::begin() const { return ValueArrayIterator(array_->begin()); }
inline ValueArrayIterator ValueArray::end() const { return ValueArrayIterator(array_->end()); }

inline ValueMemberIterator ValueObject::begin() const {
  return ValueMemberIterator(object_->begin());
}
inline ValueMemberIterator ValueObject::end() const { return ValueMemberIterator(object_->end()); }
inline ValueMemberIterator ValueObject::find(const std::string& name) const {
  // Members are sorted by key.
  auto it = std::lower_bound(
      object_->begin(), object_->end(), name,
      [](const Object::Entry& e, const std::string& key) { return e.first < key; });
  return ValueMemberIterator(it != object_->end() && it->first == name ? it : object_->end());
}

}  // namespace norvale::schema

template <>
struct valijson::adapters::AdapterTraits<norvale::schema::ValueAdapter> {
  using DocumentType = norvale::Value;
  static std::string adapterName() { return "norvale::schema::ValueAdapter"; }
};
// NOLINTEND(readability-identifier-naming)
