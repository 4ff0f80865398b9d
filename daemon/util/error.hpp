#pragma once
// Failures travel as values: an Error holds a text and, when it wraps another
// failure, that inner error, so callers can still reach the cause.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quillfen {

class Error {
public:
    Error() = default;
    explicit Error(std::string text) : text_(std::move(text)) {}

    // "prefix: <inner text>", keeping the inner error reachable.
    static Error wrap(std::string_view prefix, const Error& inner) {
        Error e(std::string(prefix) + ": " + inner.text_);
        e.inner_ = std::make_shared<Error>(inner);
        return e;
    }
    // A text of our own that still carries the inner error (used where the
    // outer text is written out in full, such as "%w" in the middle of a line).
    static Error withInner(std::string text, const Error& inner) {
        Error e(std::move(text));
        e.inner_ = std::make_shared<Error>(inner);
        return e;
    }

    const std::string& text() const { return text_; }
    const Error* inner() const { return inner_.get(); }
    bool contains(std::string_view needle) const { return text_.find(needle) != std::string::npos; }

private:
    std::string text_;
    std::shared_ptr<Error> inner_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> failWrap(std::string_view prefix, const Error& inner) {
    return std::unexpected(Error::wrap(prefix, inner));
}

}  // namespace quillfen
