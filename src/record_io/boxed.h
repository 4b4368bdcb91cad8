#pragma once
// A record member that is usually absent and large when present, held on the
// heap so that the record stays small: an engine task keeps its BitTorrent,
// ED2K and media sections this way, and thousands of task records then cost a
// pointer each for them instead of their full size.
//
// It reads like std::optional<T> (has_value, *, ->, emplace, reset, = nullopt)
// and behaves as a value: a copy copies the held value, == compares held values.
// The record reader and writers treat it as std::optional<T>: null or missing
// gives none.

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "record_io/reader.h"

namespace kestrune::record_io {

template <class T>
class Boxed {
 public:
  using value_type = T;

  Boxed() noexcept = default;
  Boxed(std::nullopt_t) noexcept {}  // NOLINT(google-explicit-constructor): as std::optional
  Boxed(const T& value) : value_(std::make_unique<T>(value)) {}        // NOLINT: as std::optional
  Boxed(T&& value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT: as std::optional
  explicit Boxed(const std::optional<T>& value)
      : value_(value ? std::make_unique<T>(*value) : nullptr) {}

  Boxed(const Boxed& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this == &other) return *this;
    if (!other.value_) {
      value_.reset();
    } else if (value_) {
      *value_ = *other.value_;
    } else {
      value_ = std::make_unique<T>(*other.value_);
    }
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  Boxed& operator=(std::nullopt_t) noexcept {
    value_.reset();
    return *this;
  }
  Boxed& operator=(const T& value) {
    if (value_) {
      *value_ = value;
    } else {
      value_ = std::make_unique<T>(value);
    }
    return *this;
  }
  Boxed& operator=(T&& value) {
    if (value_) {
      *value_ = std::move(value);
    } else {
      value_ = std::make_unique<T>(std::move(value));
    }
    return *this;
  }
  ~Boxed() = default;

  template <class... Args>
  T& emplace(Args&&... args) {
    value_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *value_;
  }
  void reset() noexcept { value_.reset(); }

  [[nodiscard]] bool has_value() const noexcept { return value_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }

  // As with std::optional, only when has_value().
  T& operator*() noexcept { return *value_; }
  const T& operator*() const noexcept { return *value_; }
  T* operator->() noexcept { return value_.get(); }
  const T* operator->() const noexcept { return value_.get(); }

  // The held value; throws std::bad_optional_access when there is none.
  T& value() {
    if (!value_) throw std::bad_optional_access();
    return *value_;
  }
  const T& value() const {
    if (!value_) throw std::bad_optional_access();
    return *value_;
  }

  // A copy of the held value as std::optional, for records that keep it inline.
  [[nodiscard]] std::optional<T> to_optional() const {
    return value_ ? std::optional<T>(*value_) : std::nullopt;
  }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    if (!a.value_ || !b.value_) return !a.value_ && !b.value_;
    return *a.value_ == *b.value_;
  }
  friend bool operator==(const Boxed& a, std::nullopt_t) noexcept { return !a.value_; }

 private:
  std::unique_ptr<T> value_;
};

namespace detail {

template <class T>
struct is_optional<Boxed<T>> : std::true_type {};

template <class T>
struct Describe<Boxed<T>> {
  static const TypeDesc& get() {
    static const TypeDesc desc = make_optional(
        type_desc<T>(), +[](void* p) -> void* { return &static_cast<Boxed<T>*>(p)->emplace(); },
        +[](void* p) { static_cast<Boxed<T>*>(p)->reset(); },
        +[](const void* p, std::size_t) -> const void* {
          const auto& boxed = *static_cast<const Boxed<T>*>(p);
          return boxed ? &*boxed : nullptr;
        },
        +[](const void* p) -> std::size_t {
          return static_cast<const Boxed<T>*>(p)->has_value() ? 1 : 0;
        });
    return desc;
  }
};

}  // namespace detail
}  // namespace kestrune::record_io
