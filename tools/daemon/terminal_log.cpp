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

class Line {
public:
    explicit Line(bool colour) : colour_(colour) {}

    Line& text(std::string_view s) {
        out_ += s;
        return *this;
    }
    Line& styled(const char* style, std::string_view s) {
        if (colour_) out_ += style;
        out_ += s;
        if (colour_) out_ += kReset;
        return *this;
    }
    std::string take() { return std::move(out_); }

private:
    bool colour_;
    std::string out_;
};

std::string clockTime(std::chrono::system_clock::time_point at) {
    std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm local = os::localTime(t).fields;
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    return buf;
}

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
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = '?';
    }
    return out;
}

std::string errorText(const daemon::Event& ev) {
    if (ev.Err) return printable(ev.Err->text());
    return printable(ev.Message);
}

}  // namespace

bool readableOutput(bool forceJson, bool stdoutIsTerminal) { return stdoutIsTerminal && !forceJson; }

bool colourWanted(const char* noColor) { return noColor == nullptr || noColor[0] == '\0'; }

std::string humanDuration(std::chrono::seconds d) {
    int64_t s = d.count() < 0 ? 0 : d.count();
    if (s < 60) return std::to_string(s) + "s";
    if (s < 3600) return std::to_string(s / 60) + "m " + std::to_string(s % 60) + "s";
    if (s < 86400) return std::to_string(s / 3600) + "h " + std::to_string(s % 3600 / 60) + "m";
    return std::to_string(s / 86400) + "d " + std::to_string(s % 86400 / 3600) + "h";
}

std::string terminalLine(const daemon::Event& ev, std::chrono::system_clock::time_point at, bool colour) {
    namespace k = daemon::kind;
    const std::string& kind = ev.Kind;
    Line line(colour);
    line.styled(kDim, clockTime(at)).text("  ");

    if (kind == k::Delivered || kind == k::Failed) {
        const bool failed = kind == k::Failed;
        line.text("→ ").styled(kBold, printable(ev.Method)).text(" ").text(printable(ev.Path)).text("  ");
        line.styled(statusStyle(failed ? 0 : ev.StatusCode), failed ? "ERR" : std::to_string(ev.StatusCode));
        line.text("  ").styled(kDim, std::to_string(ev.DurationMs) + " ms");
        if (!ev.RuleName.empty()) line.text("  ").styled(kDim, "· rule " + printable(ev.RuleName));
        if (failed) line.text("  ").styled(kRed, errorText(ev));
        return line.take();
    }
    if (kind == k::Connected) {
        line.styled(kGreen, "●").text(" Connected as " + printable(ev.Name));
        std::string about = "daemon " + printable(ev.DaemonID);
        about += ev.Secure.empty() ? ", unsigned" : ", signed " + printable(ev.Secure);
        return line.text(" (" + about + ")").take();
    }
    if (kind == k::Disconnected) {
        line.styled(kYellow, "○").text(" Disconnected");
        if (std::string why = errorText(ev); !why.empty()) line.text(": " + why);
        if (ev.RetryIn.count() > 0) {
            // Rounded up: a delay under a second reads "1s", not "0s".
            auto retry = std::chrono::ceil<std::chrono::seconds>(ev.RetryIn);
            line.text(" — retrying in " + humanDuration(retry));
        }
        return line.take();
    }
    if (kind == k::AuthRefreshing) return line.text("  Refreshing the access token…").take();
    if (kind == k::AuthRefreshed) return line.text("  Access token refreshed").take();
    if (kind == k::AuthExpired) {
        line.styled(kRed, "✕").text(" Session expired");
        if (!ev.Message.empty()) line.text(": " + printable(ev.Message));
        return line.take();
    }
    if (kind == k::Info) return line.text("  " + printable(ev.Message)).take();
    if (kind == k::Error || kind == k::Security || kind == k::ServerError) {
        std::string label = kind == k::Error ? "Error" : kind == k::Security ? "Security" : "Service error";
        if (kind == k::ServerError && !ev.Path.empty()) label += " " + printable(ev.Path);
        return line.styled(kRed, "✕ " + label + ": ").text(errorText(ev)).take();
    }
    return {};  // "received", "ping" and kinds this log does not know
}

}  // namespace quillfen::daemoncli
