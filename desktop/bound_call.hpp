#pragma once
// Calling a member function with the page's JSON arguments. The member's
// signature says everything: its parameter types tell how each argument is
// read and checked, its result type how the answer is written. So binding an
// operation takes one line, and the checks and their texts are the same for
// every operation:
//   "Op: expected N arguments, got M"   (N == 1: "expected 1 argument")
//   "Op: argument I must be a string" / "a boolean" / "an integer" / "an object"
//   "Op: argument I: <why the record could not be read>"
//
// Parameter types: std::string, bool, int64_t (whole numbers in any JSON
// form; beyond the 64-bit range they saturate), json::object (any object, read
// by the operation itself), DesktopConfig (an object; a
// member of the wrong type fails, absent members keep the record's initial
// values), std::vector<std::string> (an array of strings), daemon::Matcher
// (an object, read as a rule's matcher). Results:
// Status (null on success), Result<T>, bool, std::string, json::value,
// std::vector<T> (an array) and every record with a toJson overload.
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "daemon/util/error.hpp"
#include "daemon/util/json.hpp"
#include "desktop/settings.hpp"

namespace quillfen::desktop {

// A bound operation: its name (for error texts) and the page's arguments in;
// a JSON result or an error whose text rejects the page's call out.
using BoundHandler = std::function<Result<json::value>(std::string_view op, const json::array& args)>;

namespace bound {

// How a parameter type is read from one JSON argument: `kind` names the JSON
// type it needs, `fits` checks it, `read` converts a value that fits (and may
// still fail for a record with a member of the wrong type).
template <class T>
struct Arg;

template <>
struct Arg<std::string> {
    static constexpr std::string_view kind = "a string";
    static bool fits(const json::value& v) { return v.is_string(); }
    static Result<std::string> read(const json::value& v) { return std::string(v.get_string()); }
};

template <>
struct Arg<bool> {
    static constexpr std::string_view kind = "a boolean";
    static bool fits(const json::value& v) { return v.is_bool(); }
    static Result<bool> read(const json::value& v) { return v.get_bool(); }
};

template <>
struct Arg<int64_t> {
    static constexpr std::string_view kind = "an integer";
    static bool fits(const json::value& v) {
        if (v.is_int64() || v.is_uint64()) return true;
        if (!v.is_double()) return false;
        const double d = v.get_double();
        return std::isfinite(d) && d == std::trunc(d);
    }
    static Result<int64_t> read(const json::value& v) {
        if (v.is_int64()) return v.get_int64();
        if (v.is_uint64()) return std::numeric_limits<int64_t>::max();
        const double d = v.get_double();
        if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
        if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(d);
    }
};

template <>
struct Arg<json::object> {
    static constexpr std::string_view kind = "an object";
    static bool fits(const json::value& v) { return v.is_object(); }
    static Result<json::object> read(const json::value& v) { return v.get_object(); }
};

template <>
struct Arg<DesktopConfig> {
    static constexpr std::string_view kind = "an object";
    static bool fits(const json::value& v) { return v.is_object(); }
    // Members the page leaves out keep a fresh record's values, which are
    // the ones SetConfig fills in for them anyway.
    static Result<DesktopConfig> read(const json::value& v) { return desktopConfigFromJson(v, DesktopConfig{}); }
};

template <>
struct Arg<std::vector<std::string>> {
    static constexpr std::string_view kind = "an array of strings";
    static bool fits(const json::value& v) {
        if (!v.is_array()) return false;
        for (const json::value& e : v.get_array())
            if (!e.is_string()) return false;
        return true;
    }
    static Result<std::vector<std::string>> read(const json::value& v) {
        std::vector<std::string> out;
        for (const json::value& e : v.get_array()) out.emplace_back(e.get_string());
        return out;
    }
};

template <>
struct Arg<daemon::Matcher> {
    static constexpr std::string_view kind = "an object";
    static bool fits(const json::value& v) { return v.is_object(); }
    static Result<daemon::Matcher> read(const json::value& v) { return daemon::matcherFromJson(v); }
};

inline std::string countError(std::string_view op, size_t want, size_t got) {
    return std::string(op) + ": expected " + std::to_string(want) + (want == 1 ? " argument" : " arguments") +
           ", got " + std::to_string(got);
}

inline std::string argumentName(std::string_view op, size_t i) {
    return std::string(op) + ": argument " + std::to_string(i + 1);
}

// Reads argument `i` into `out`; on failure notes the error and returns false.
template <class T>
bool readArg(std::string_view op, const json::array& args, size_t i, std::optional<T>& out, Error& err) {
    const json::value& v = args[i];
    if (!Arg<T>::fits(v)) {
        err = Error(argumentName(op, i) + " must be " + std::string(Arg<T>::kind));
        return false;
    }
    Result<T> r = Arg<T>::read(v);
    if (!r) {
        err = Error::wrap(argumentName(op, i), r.error());
        return false;
    }
    out.emplace(std::move(*r));
    return true;
}

// The JSON form of a result.
inline json::value toResultJson(bool b) { return json::value(b); }
inline json::value toResultJson(json::value v) { return v; }
inline json::value toResultJson(const std::string& s) { return json::value(s); }
template <class T>
json::value toResultJson(const T& record) {
    return toJson(record);
}
template <class T>
json::value toResultJson(const std::vector<T>& list) {
    json::array out;
    out.reserve(list.size());
    for (const T& item : list) out.push_back(toResultJson(item));
    return json::value(std::move(out));
}

inline Result<json::value> answer(const quillfen::Status& s) {
    if (!s) return fail(s.error());
    return json::value(nullptr);
}
template <class T>
Result<json::value> answer(const Result<T>& r) {
    if (!r) return fail(r.error());
    return toResultJson(*r);
}
template <class T>
Result<json::value> answer(const T& value) {
    return toResultJson(value);
}

template <class>
struct Signature;
template <class R, class... A>
struct Signature<R(A...)> {
    using Params = std::tuple<std::decay_t<A>...>;
};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> : Signature<R(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> : Signature<R(A...)> {};
template <class R, class... A>
struct Signature<std::function<R(A...)>> : Signature<R(A...)> {};

template <class Fn, class... P, size_t... I>
Result<json::value> call(const Fn& fn, std::string_view op, const json::array& args, std::tuple<P...>*,
                         std::index_sequence<I...>) {
    if (args.size() != sizeof...(P)) return fail(countError(op, sizeof...(P), args.size()));
    std::tuple<std::optional<P>...> values;
    Error err;
    // Left to right, stopping at the first argument that does not fit.
    if (!(readArg(op, args, I, std::get<I>(values), err) && ...)) return fail(std::move(err));
    return answer(fn(std::move(*std::get<I>(values))...));
}

template <class Params, class Fn>
BoundHandler handler(Fn fn) {
    return [fn = std::move(fn)](std::string_view op, const json::array& args) {
        return call(fn, op, args, static_cast<Params*>(nullptr), std::make_index_sequence<std::tuple_size_v<Params>>{});
    };
}

}  // namespace bound

// The handler that calls `Member` (a member function of `obj`'s class) with
// the page's arguments. `obj` must outlive the handler.
template <auto Member, class Object>
BoundHandler bindMember(Object& obj) {
    using Params = typename bound::Signature<decltype(Member)>::Params;
    return bound::handler<Params>([&obj](auto&&... a) { return (obj.*Member)(std::forward<decltype(a)>(a)...); });
}

// The same for a function object whose call operator has one signature (a
// lambda without `auto` parameters).
template <class Fn>
BoundHandler bindFunction(Fn fn) {
    using Params = typename bound::Signature<decltype(std::function{fn})>::Params;
    return bound::handler<Params>(std::move(fn));
}

}  // namespace quillfen::desktop
