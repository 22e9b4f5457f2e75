// Value: a dynamically typed, immutable value for bus arguments and answers.
//
// A Value holds exactly one C++ type and answers only to that type: a plain
// int is never taken for a StreamType. Text arguments (string literals,
// const char*, std::string_view) are stored as std::string. Values are cheap
// to copy (one shared pointer); an object that must be mutated through a bus
// call travels as a std::shared_ptr inside the Value.
//
// Thread-safety: a Value may be copied and read from any number of threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "interfaces/error.h"
#include "interfaces/fmt.h"

namespace hovar {

class Value;

namespace value_detail {
template <class T>
struct Stored {
  using type = std::decay_t<T>;
};
template <>
struct Stored<const char*> {
  using type = std::string;
};
template <>
struct Stored<char*> {
  using type = std::string;
};
template <>
struct Stored<std::string_view> {
  using type = std::string;
};
template <class T>
using StoredT = typename Stored<std::decay_t<T>>::type;
}  // namespace value_detail

class Value {
 public:
  Value() = default;

  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, Value>)
      Value(T&& v)  // NOLINT: implicit by design, arguments read naturally
      : h_(std::make_shared<const Holder<value_detail::StoredT<T>>>(
            value_detail::StoredT<T>(std::forward<T>(v)))) {}

  bool Empty() const { return h_ == nullptr; }

  // Exact-type test.
  template <class T>
  bool Is() const {
    return h_ && h_->type() == typeid(T);
  }

  // The held value when it is exactly a T, else nullptr.
  template <class T>
  const T* As() const {
    if (!Is<T>()) return nullptr;
    return &static_cast<const Holder<T>*>(h_.get())->value;
  }

  // The %T name of the held type ("<nil>" when empty).
  std::string TypeName() const { return h_ ? h_->type_name() : "<nil>"; }

  friend void FormatArg(FmtState& st, const Value& v) {
    if (!v.h_) {
      fmt_detail::Pad(st, "<nil>");
      return;
    }
    v.h_->format(st);
  }

 private:
  struct HolderBase {
    virtual ~HolderBase() = default;
    virtual const std::type_info& type() const = 0;
    virtual std::string type_name() const = 0;
    virtual void format(FmtState& st) const = 0;
  };
  template <class T>
  struct Holder final : HolderBase {
    explicit Holder(T v) : value(std::move(v)) {}
    const std::type_info& type() const override { return typeid(T); }
    std::string type_name() const override { return FmtTypeName<T>(); }
    void format(FmtState& st) const override {
      if constexpr (Formattable<T>) {
        FormatArg(st, value);
      } else {
        fmt_detail::Pad(st, "{" + FmtTypeName<T>() + "}");
      }
    }
    T value;
  };
  std::shared_ptr<const HolderBase> h_;
};

using Args = std::vector<Value>;

// Subscriber callback of motion and network events.
using EventHandler = std::function<void(const Args&)>;

// Checks a handler's positional arguments in order and returns them typed.
// Fewer arguments than types: "not all arguments". An argument of another
// type: "incorrect data type" wrapped with its name from names (or
// "argument N", counting from 1). More arguments than types are allowed.
template <class... T>
Result<std::tuple<T...>> UnpackArgs(const Args& args,
                                    std::initializer_list<std::string_view> names = {}) {
  constexpr size_t kCount = sizeof...(T);
  if (args.size() < kCount) return ErrNotAllArguments;
  Error err;
  auto check = [&]<class U>(size_t i, const U*) -> const U* {
    const U* p = args[i].template As<U>();
    if (!p && !err) {
      std::string name =
          i < names.size() ? std::string(names.begin()[i]) : "argument " + std::to_string(i + 1);
      err = Error::Wrap(name, ErrIncorrectDataType);
    }
    return p;
  };
  auto ptrs = [&]<size_t... I>(std::index_sequence<I...>) {
    return std::tuple<const T*...>{check(I, static_cast<const T*>(nullptr))...};
  }
  (std::index_sequence_for<T...>{});
  if (err) return err;
  return std::apply([](const T*... p) { return std::tuple<T...>{*p...}; }, ptrs);
}

}  // namespace hovar
