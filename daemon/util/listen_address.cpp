/*
 * Splits the option text into host and port, checks the port before the host, and returns the
 * first failure as an error that quotes the offending part.
 */
#include "daemon/util/listen_address.hpp"

#include <boost/asio/ip/address.hpp>
#include <charconv>

namespace quillfen {

Result<ListenAddress> parseListenAddress(std::string_view text) {
    const std::string shape = "--listen: expected HOST:PORT, got \"" + std::string(text) + "\"";
    std::string_view host, port;
    if (text.starts_with('[')) {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return fail(shape);
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        // Splitting at the last colon lets an unbracketed "::1:8080" give host "::1" and port
        // "8080".
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return fail(shape);
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    unsigned p = 0;
    // from_chars stops at the first non-digit without an error, so "80x" is caught only by
    // comparing end with the end of the text.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p > 65535)
        return fail("--listen: bad port \"" + std::string(port) + "\"");
    if (host == "localhost") host = "127.0.0.1";
    boost::system::error_code bad;
    boost::asio::ip::make_address(std::string(host), bad);
    if (host.empty() || bad) return fail("--listen: \"" + std::string(host) + "\" is not an IP address");
    return ListenAddress{std::string(host), static_cast<uint16_t>(p)};
}

}  // namespace quillfen
