/*
 * Builds the one line of terminal text that stands for a daemon event. A small builder collects
 * the pieces and adds escape codes only when colour is on, so both modes share the same wording.
 * terminalLine starts the builder with the clock time, then visits the event, and the arm for its
 * type appends the rest and takes the finished text. Text that comes from an event goes through
 * printable before it is appended. No state is kept from one line to the next.
 */
#include "tools/daemon/terminal_log.hpp"

#include <ctime>

#include "daemon/os/local_time.hpp"

namespace quillfen::daemoncli {

namespace {

constexpr const char* kReset = "\x1b[0m";
constexpr const char* kDim = "\x1b[2m";
constexpr const char* kRed = "\x1b[31m";
constexpr const char* kGreen = "\x1b[32m";
constexpr const char* kYellow = "\x1b[33m";
constexpr const char* kCyan = "\x1b[36m";
constexpr const char* kBold = "\x1b[1m";

// Collects one line piece by piece; text and styled return the builder so that calls can be
// chained.
class Line {
public:
    explicit Line(bool colour) : colour_(colour) {}

    Line& text(std::string_view s) {
        out_ += s;
        return *this;
    }
    // The reset after each piece ends every style at once, so styles do not nest and later text
    // starts plain.
    Line& styled(const char* style, std::string_view s) {
        if (colour_) out_ += style;
        out_ += s;
        if (colour_) out_ += kReset;
        return *this;
    }
    // Moves the text out, so it must be the last call on a line; the builder's content is not to
    // be relied on afterwards.
    std::string take() { return std::move(out_); }

private:
    bool colour_;
    std::string out_;
};

std::string clockTime(std::chrono::system_clock::time_point at) {
    std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm local = os::localTime(t).fields;
    // "12:04:05" needs 8 characters and the closing null, so 16 bytes are enough.
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    return buf;
}

// The thresholds are tested from the top down, so 503 is red before the test for 400 is reached.
// Zero and below are red as well, which the line for a failed delivery uses by passing 0.
const char* statusStyle(int64_t status) {
    if (status >= 500 || status <= 0) return kRed;
    if (status >= 400) return kYellow;
    if (status >= 300) return kCyan;
    return kGreen;
}

// Control characters from the wire would move the cursor or recolour the
// terminal; they are shown as "?".
std::string printable(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        // Where char is signed, a UTF-8 byte such as 0xE2 would be negative and so below 0x20; the
        // cast keeps such bytes from turning into "?".
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = '?';
    }
    return out;
}

}  // namespace

bool readableOutput(bool forceJson, bool stdoutIsTerminal) { return stdoutIsTerminal && !forceJson; }

bool colourWanted(const char* noColor) { return noColor == nullptr || noColor[0] == '\0'; }

// Shows at most two units and cuts off the rest: 860 seconds give "14m 20s", 3659 give "1h 0m" and
// 90000 give "1d 1h". A negative duration reads "0s".
std::string humanDuration(std::chrono::seconds d) {
    int64_t s = d.count() < 0 ? 0 : d.count();
    if (s < 60) return std::to_string(s) + "s";
    if (s < 3600) return std::to_string(s / 60) + "m " + std::to_string(s % 60) + "s";
    if (s < 86400) return std::to_string(s / 3600) + "h " + std::to_string(s % 3600 / 60) + "m";
    return std::to_string(s / 86400) + "d " + std::to_string(s % 86400 / 3600) + "h";
}

std::string terminalLine(const daemon::Event& ev, std::chrono::system_clock::time_point at, bool colour) {
    namespace event = daemon::event;
    Line line(colour);
    // The time goes in before the event is looked at, so each arm below only appends what follows
    // it.
    line.styled(kDim, clockTime(at)).text("  ");
    auto request = [&](const event::DeliveryRequest& r) {
        line.text("→ ").styled(kBold, printable(r.Method)).text(" ").text(printable(r.Path)).text("  ");
    };
    // Adds nothing when no rule name is set, so the line then carries no trailing separator.
    auto rule = [&](const event::DeliveryRequest& r) {
        if (!r.RuleName.empty()) line.text("  ").styled(kDim, "· rule " + printable(r.RuleName));
    };
    // Finishes the line, so nothing can be appended after it. The message is made printable here
    // but the label is not: a caller that puts event text into the label must do that itself, as
    // the ServerError arm does with its code.
    auto problem = [&](std::string label, const std::string& message) {
        return line.styled(kRed, "✕ " + label + ": ").text(printable(message)).take();
    };
    return std::visit(
        daemon::overloaded{
            [&](const event::Delivered& e) {
                // A structured binding has to name every field, including those not printed here.
                // A field added to the event therefore stops this from compiling until the arm is
                // updated; the other arms that unpack their event behave the same way.
                const auto& [r, status, durationMs, wholeBody, responseHeaders, responseBody, truncated] = e;
                request(r);
                line.styled(statusStyle(status), std::to_string(status));
                line.text("  ").styled(kDim, std::to_string(durationMs) + " ms");
                rule(r);
                return line.take();
            },
            [&](const event::Failed& e) {
                const auto& [r, durationMs, wholeBody, err] = e;
                request(r);
                line.styled(statusStyle(0), "ERR");
                line.text("  ").styled(kDim, std::to_string(durationMs) + " ms");
                rule(r);
                line.text("  ").styled(kRed, printable(err.text()));
                return line.take();
            },
            [&](const event::Connected& e) {
                const auto& [name, daemonID, secure] = e;
                line.styled(kGreen, "●").text(" Connected as " + printable(name));
                std::string about = "daemon " + printable(daemonID);
                // An empty `secure` reads as "unsigned"; otherwise its text is shown after
                // "signed".
                about += secure.empty() ? ", unsigned" : ", signed " + printable(secure);
                return line.text(" (" + about + ")").take();
            },
            [&](const event::Disconnected& e) {
                const auto& [err, retryIn] = e;
                line.styled(kYellow, "○").text(" Disconnected");
                // The reason is optional and may also be empty; in both cases the line reads just
                // "Disconnected", with no dangling colon.
                if (err && !err->text().empty()) line.text(": " + printable(err->text()));
                // A delay of zero or less adds no retry note.
                if (retryIn.count() > 0) {
                    // Rounded up: a delay under a second reads "1s", not "0s".
                    auto retry = std::chrono::ceil<std::chrono::seconds>(retryIn);
                    line.text(" — retrying in " + humanDuration(retry));
                }
                return line.take();
            },
            [&](const event::AuthRefreshing&) { return line.text("  Refreshing the access token…").take(); },
            [&](const event::AuthRefreshed&) { return line.text("  Access token refreshed").take(); },
            [&](const event::AuthExpired& e) {
                const auto& [message] = e;
                line.styled(kRed, "✕").text(" Session expired");
                if (!message.empty()) line.text(": " + printable(message));
                return line.take();
            },
            [&](const event::Info& e) {
                const auto& [message] = e;
                return line.text("  " + printable(message)).take();
            },
            [&](const event::Error& e) {
                const auto& [message] = e;
                return problem("Error", message);
            },
            [&](const event::Security& e) {
                const auto& [message] = e;
                return problem("Security", message);
            },
            [&](const event::ServerError& e) {
                const auto& [code, message] = e;
                // Without a code the label is the bare "Service error", so no stray space comes
                // before the colon.
                return problem(code.empty() ? "Service error" : "Service error " + printable(code), message);
            },
            [&](const event::Waiting& e) {
                const auto& [target, message] = e;
                return line.styled(kYellow, "○").text(" " + printable(message)).take();
            },
            // Each delivery has its one line at its outcome; pings are routine,
            // and the end of a wait shows in the outcome that follows.
            [](const daemon::OneOf<event::Received, event::Ping, event::WaitingOver> auto&) { return std::string(); },
        },
        ev);
}

}  // namespace quillfen::daemoncli
