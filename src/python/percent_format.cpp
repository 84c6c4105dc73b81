// The common conversions of str's % operator, as unicodeobject.c makes them.
#include "percent_format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace zodaroridiz {

namespace {

// The UTF-8 of an exact str; false (no error left) for one with lone
// surrogates, which str's % keeps and the caller's slow road escapes.
bool str_utf8(PyObject* text, std::string_view& out) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) {
        PyErr_Clear();
        return false;
    }
    out = {data, static_cast<std::size_t>(size)};
    return true;
}

bool put_int(PyObject* value, std::string& out) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow != 0 || (n == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
    return true;
}

// What PyOS_double_to_string makes of `value`: formatfloat of %f and
// float.__repr__ of %s use it.
bool put_double(double value, char kind, int precision, int flags, std::string& out) {
    char* text = PyOS_double_to_string(value, kind, precision, flags, nullptr);
    if (text == nullptr) {
        PyErr_Clear();
        return false;
    }
    out.append(text);
    PyMem_Free(text);
    return true;
}

// %.Nf of a value whose digits fit in 53 bits: |value| * 10^N rounded half
// to even, in integer arithmetic. fma gives the rounding error of the
// product exactly, which decides when the rounded product's fraction is
// exactly one half; any other fraction is at least one unit of the last
// place from one half, which that error (at most half of one) cannot cross.
bool put_small_fixed(double value, int precision, std::string& out) {
    static constexpr double scales[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    static constexpr std::uint64_t divisors[] = {1, 10, 100, 1000, 10000, 100000, 1000000,
                                                 10000000, 100000000, 1000000000};
    if (precision >= static_cast<int>(std::size(scales))) return false;
    const double magnitude = std::fabs(value);
    const double product = magnitude * scales[precision];
    if (!(product < 0x1p52)) return false;
    std::uint64_t units = 0;
    // Below a quarter the value rounds to 0 whatever the error; above it the
    // product is far from the range where fma's error is not exact.
    if (product >= 0.25) {
        const double whole = std::floor(product);
        const double fraction = product - whole;  // exact below 2^52
        units = static_cast<std::uint64_t>(whole);
        if (fraction > 0.5) {
            ++units;
        } else if (fraction == 0.5) {
            const double error = std::fma(magnitude, scales[precision], -product);
            if (error > 0 || (error == 0 && (units & 1) != 0)) ++units;
        }
    }
    char digits[48];
    char* end = digits;
    if (std::signbit(value)) *end++ = '-';
    const std::uint64_t divisor = divisors[precision];
    end = std::to_chars(end, digits + sizeof digits, units / divisor).ptr;
    if (precision > 0) {
        *end++ = '.';
        char fraction[16];
        const auto fraction_end = std::to_chars(fraction, fraction + sizeof fraction,
                                                units % divisor).ptr;
        const auto written = static_cast<int>(fraction_end - fraction);
        end = std::fill_n(end, precision - written, '0');
        end = std::copy(fraction, fraction_end, end);
    }
    out.append(digits, static_cast<std::size_t>(end - digits));
    return true;
}

// %.Nf: both std::to_chars and formatfloat write the exact decimal value
// rounded to N places, so the digits are the same; to_chars is several times
// cheaper, and put_small_fixed cheaper again where it can. inf and nan, and
// a -nan that str's % writes without its sign, are PyOS_double_to_string's,
// as is a text too long for the buffer.
bool put_fixed(double value, int precision, std::string& out) {
    if (std::isfinite(value)) {
        if (put_small_fixed(value, precision, out)) return true;
        char digits[400];
        const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value,
                                                std::chars_format::fixed, precision);
        if (error == std::errc{}) {
            out.append(digits, static_cast<std::size_t>(end - digits));
            return true;
        }
    }
    return put_double(value, 'f', precision, 0, out);
}

// One conversion of `value`; `precision` is -1 when none was written.
bool convert(char kind, int precision, PyObject* value, std::string& out) {
    const bool is_int = PyLong_CheckExact(value);  // bool is not: %d of True is "1", %s "True"
    switch (kind) {
        case 's':
            if (precision >= 0) return false;
            if (PyUnicode_CheckExact(value)) {
                std::string_view text;
                if (!str_utf8(value, text)) return false;
                out.append(text);
                return true;
            }
            if (is_int) return put_int(value, out);
            if (PyFloat_CheckExact(value)) {
                return put_double(PyFloat_AsDouble(value), 'r', 0, Py_DTSF_ADD_DOT_0, out);
            }
            return false;
        case 'd':
        case 'i':
            return precision < 0 && is_int && put_int(value, out);
        case 'f': {
            double number = 0;
            if (PyFloat_CheckExact(value)) {
                number = PyFloat_AsDouble(value);
            } else if (is_int) {
                // Exactly representable ints only: a larger one converts
                // with rounding or overflows, which str's % decides.
                int overflow = 0;
                const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
                if (overflow != 0 || n > (1LL << 53) || n < -(1LL << 53)) return false;
                number = static_cast<double>(n);
            } else {
                return false;
            }
            return put_fixed(number, precision < 0 ? 6 : precision, out);
        }
        default:
            return false;
    }
}

}  // namespace

bool percent_format(PyObject* format, PyObject* const* args, Py_ssize_t nargs, std::string& out) {
    if (!PyUnicode_CheckExact(format)) return false;
    std::string_view text;
    if (!str_utf8(format, text)) return false;
    const std::size_t start = out.size();
    Py_ssize_t used = 0;
    std::size_t i = 0;
    auto fail = [&] {
        out.resize(start);
        return false;
    };
    while (i < text.size()) {
        // '%' is ASCII and never part of another character's UTF-8.
        const std::size_t at = text.find('%', i);
        if (at == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, at - i));
        i = at + 1;
        if (i < text.size() && text[i] == '%') {
            out.push_back('%');
            ++i;
            continue;
        }
        int precision = -1;
        if (i < text.size() && text[i] == '.') {
            precision = 0;
            ++i;
            const std::size_t digits = i;
            while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - digits < 2) {
                precision = precision * 10 + (text[i] - '0');
                ++i;
            }
            if (i == digits) return fail();  // "%.f": str's % says what it means
        }
        if (i == text.size() || used == nargs) return fail();
        if (!convert(text[i], precision, args[used], out)) return fail();
        ++used;
        ++i;
    }
    if (used != nargs) return fail();  // str's % raises "not all arguments converted"
    return true;
}

}  // namespace zodaroridiz
