// Printf-style text formatting for the system's messages and log lines.
//
// Every message of the system is written once, as a greppable format text with
// "%v" placeholders, and filled through Sprintf. "%v" writes a value in its
// natural text form: texts as they are, numbers in decimal, a type with a
// String() member through it, an error by its message, a time span as
// "1h30m0s", a list as "[a b]". "%s" and "%d" do the same; "%q" quotes a text;
// "%p" and "%x" write hexadecimal; "%%" is a percent sign.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace logging {

// The standard text of a time span: "1h30m0s", "2m0s", "1.5s", "300ms", "0s".
std::string DurationText(int64_t nanoseconds);

// One argument of Sprintf, turned into its natural text before formatting.
struct FormatArg {
  std::string text;   // the natural text form (%v, %s, %d)
  uintptr_t address;  // for %p and %x of pointers
  bool is_pointer = false;
};

template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <class T>
concept HasMessage = requires(const T& v) {
  { v.Message() } -> std::convertible_to<std::string>;
};

template <class T>
concept IsDuration = requires {
  typename T::rep;
  typename T::period;
}
&&std::is_same_v<T, std::chrono::duration<typename T::rep, typename T::period>>;

template <class T>
std::string Text(const T& value);

namespace detail {
std::string IntegerText(long long v);
std::string UnsignedText(unsigned long long v);
std::string FloatText(double v);
std::string PointerText(const void* p);

template <class R>
std::string ListText(const R& range) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : range) {
    if (!first) out += ' ';
    first = false;
    out += Text(item);
  }
  out += ']';
  return out;
}
}  // namespace detail

// The natural text form of a value.
template <class T>
std::string Text(const T& value) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_same_v<D, char>) {
    return std::string(1, value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else if constexpr (std::is_enum_v<D>) {
    return detail::IntegerText(static_cast<long long>(value));
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return detail::IntegerText(value);
  } else if constexpr (std::is_integral_v<D>) {
    return detail::UnsignedText(value);
  } else if constexpr (std::is_floating_point_v<D>) {
    return detail::FloatText(static_cast<double>(value));
  } else if constexpr (HasMessage<D>) {
    return value.Message();
  } else if constexpr (HasString<D>) {
    return value.String();
  } else if constexpr (IsDuration<D>) {
    return DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(value).count());
  } else if constexpr (std::is_pointer_v<D>) {
    if constexpr (requires { Text(*value); }) {
      if (value == nullptr) return "<nil>";
    }
    return detail::PointerText(static_cast<const void*>(value));
  } else if constexpr (requires {
                         value.get();
                         value.operator bool();
                       }) {
    // smart pointers: the pointee's text, "<nil>" when empty
    if (!value) return "<nil>";
    return Text(*value);
  } else if constexpr (requires {
                         value.has_value();
                         *value;
                       }) {
    if (!value.has_value()) return "<nil>";
    return Text(*value);
  } else if constexpr (requires {
                         value.first;
                         value.second;
                       }) {
    return Text(value.first) + ":" + Text(value.second);
  } else if constexpr (std::ranges::range<D>) {
    return detail::ListText(value);
  } else {
    static_assert(sizeof(T) == 0, "no natural text form for this type");
  }
}

template <class T>
FormatArg MakeArg(const T& value) {
  using D = std::decay_t<T>;
  FormatArg arg{Text(value), 0, false};
  if constexpr (std::is_pointer_v<D> && !std::is_convertible_v<const T&, std::string_view>) {
    arg.address = reinterpret_cast<uintptr_t>(value);
    arg.is_pointer = true;
  }
  return arg;
}

// Fills a format text with already converted arguments.
std::string FormatArgs(std::string_view format, const FormatArg* args, size_t count);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatArgs(format, nullptr, 0);
  } else {
    const FormatArg converted[] = {MakeArg(args)...};
    return FormatArgs(format, converted, sizeof...(Args));
  }
}

}  // namespace logging
