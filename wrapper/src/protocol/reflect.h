// How a message describes itself, once, beside its fields, so that every reader, writer and
// diagnostic form walks the same list:
//
//   struct ViewerCount {
//       static constexpr std::string_view tag = "viewer_count";  // the word on the wire
//       static constexpr std::string_view name = "ViewerCount";  // the word in diagnostic texts
//       std::uint64_t active = 0;
//       template <class Self, class F> static void fields(Self& m, F&& f) { f("active", m.active); }
//   };
//
//   for_each_field(msg, [](std::string_view key, const auto& value) { ... });  // in written order
//   tags<std::variant<A, B>>   // {A::tag, B::tag}: the variant's words by index
//
// A message without fields leaves `fields` out. The lists serve both a const message (to
// write or show it) and a mutable one (to read into it).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace nimbra::protocol {

template <class M, class F>
void for_each_field(M& message, F&& f) {
    using T = std::remove_const_t<M>;
    if constexpr (requires { T::fields(message, f); }) T::fields(message, f);
}

template <class M>
inline constexpr bool has_fields = !std::is_empty_v<M>;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
// The kind a field holds, an optional's value type for an optional field.
template <class T>
using Unwrapped = typename std::conditional_t<is_optional<T>::value, T, std::optional<T>>::value_type;

namespace detail {
template <class... M>
constexpr std::array<std::string_view, sizeof...(M)> tags_of(const std::variant<M...>*) {
    return {M::tag...};
}
template <class... M>
constexpr std::array<std::string_view, sizeof...(M)> names_of(const std::variant<M...>*) {
    return {M::name...};
}
}  // namespace detail

// The variant's wire words and diagnostic names, by alternative index.
template <class Variant>
inline constexpr auto tags = detail::tags_of(static_cast<const Variant*>(nullptr));
template <class Variant>
inline constexpr auto names = detail::names_of(static_cast<const Variant*>(nullptr));

// The index of the alternative whose word is `word`.
template <class Variant>
std::optional<std::size_t> tag_index(std::string_view word) {
    for (std::size_t k = 0; k < tags<Variant>.size(); ++k)
        if (tags<Variant>[k] == word) return k;
    return std::nullopt;
}

// A default-made alternative, chosen by index at run time.
template <class Variant>
Variant make_alternative(std::size_t index) {
    return [index]<std::size_t... I>(std::index_sequence<I...>) {
        static constexpr Variant (*makers[])() = {+[]() { return Variant(std::in_place_index<I>); }...};
        return makers[index]();
    }
    (std::make_index_sequence<std::variant_size_v<Variant>>{});
}

}  // namespace nimbra::protocol
