// A parameter that a call may leave out, told apart from every value it can
// be passed: its default is the private `not_passed` object, shown in the
// signature as the documented default (nb::arg(...).sig(...)).
#pragma once

#include <optional>

#include <nanobind/nanobind.h>

namespace zodaroridiz {

template <typename T>
struct Passed {
    std::optional<T> value;  // empty when the call left the parameter out
};

// Set once at import and never released; no caller can pass it by accident.
inline nanobind::handle not_passed;

}  // namespace zodaroridiz

namespace nanobind::detail {

// None never reaches a caster: nanobind refuses it for every parameter not
// marked .none(), so None stays a TypeError as for any other parameter;
// except for Passed<std::optional<T>> (below), where None is a value.
template <typename T>
struct type_caster<zodaroridiz::Passed<T>> {
    using Inner = make_caster<T>;
    NB_TYPE_CASTER(zodaroridiz::Passed<T>, Inner::Name)

    template <typename Flags>
    bool from_python(handle src, Flags flags, cleanup_list* cleanup) noexcept {
        if (src.is(zodaroridiz::not_passed)) {
            value.value.reset();
            return true;
        }
        Inner inner;
        if (!inner.from_python(src, flags, cleanup)) return false;
        value.value = inner.value;
        return true;
    }
};

// A Passed<std::optional<T>> takes None as nanobind's std::optional does,
// and its signature shows "T | None" as that one's.
template <typename T>
struct has_arg_defaults<zodaroridiz::Passed<std::optional<T>>> : std::true_type {};
template <typename T>
struct remove_opt_mono<zodaroridiz::Passed<std::optional<T>>> {
    using type = zodaroridiz::Passed<T>;
};

}  // namespace nanobind::detail
