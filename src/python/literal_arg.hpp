// A `str` parameter whose signature names the values that mean something to
// it, as a typing.Literal for type checkers; at run time it takes any str,
// as a plain `str` parameter does (mode takes any, and the others' own
// checks refuse what they refuse).
#pragma once

#include <string_view>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string_view.h>

namespace zodaroridiz {

// `Values` has the signature's text as `name`, a nanobind descriptor.
template <typename Values>
struct LiteralArg {
    std::string_view value;
};

namespace literals {
using nanobind::detail::const_name;

struct Mode {
    static constexpr auto name = const_name("typing.Literal['a', 'w']");
};
struct Launcher {
    static constexpr auto name =
        const_name("typing.Literal['none', 'all', '', 'horovod', 'mpirun', 'torchrun', 'slurm', "
                   "'nccl', 'general', 'mpich', 'mvapich', 'jsrun', 'flux']");
};
struct ConsoleFormat {
    static constexpr auto name = const_name("typing.Literal['text', 'json']");
};
}  // namespace literals

}  // namespace zodaroridiz

namespace nanobind::detail {

template <typename Values>
struct type_caster<zodaroridiz::LiteralArg<Values>> {
    NB_TYPE_CASTER(zodaroridiz::LiteralArg<Values>, Values::name)

    template <typename Flags>
    bool from_python(handle src, Flags flags, cleanup_list* cleanup) noexcept {
        make_caster<std::string_view> text;
        if (!text.from_python(src, flags, cleanup)) return false;
        value.value = text.value;
        return true;
    }
};

}  // namespace nanobind::detail
