// The address the metrics are served on: numeric, or localhost, so that serving
// never sends a name to a resolver.

#include "tarndbmgr/TarnPoolMetrics.h"

#include <arpa/inet.h>

#include <cctype>

namespace {

// Checks the port's text without changing it, so the caller passes on the digits as they were
// written.
bool portOf(const std::string& text, std::string& error)
{
    // At most five digits get past here, which keeps the std::stol below from throwing on an empty
    // or overflowing number.
    if (text.empty() || text.size() > 5) {
        error = "the metrics address wants a port from 0 to 65535 after the ':'";
        return false;
    }
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            error = "the metrics port '" + text + "' is not a number";
            return false;
        }
    if (std::stol(text) > 65535) {
        error = "the metrics port " + text + " is above 65535";
        return false;
    }
    return true;
}

} // namespace

bool tarnMetricsListenAddress(const std::string& address, std::string& listen, std::string& error)
{
    // [v6]:port or host:port, split at the last ':' outside the brackets.
    const bool v6 = !address.empty() && address[0] == '[';
    const std::size_t close = v6 ? address.find(']') : std::string::npos;
    // In "[::1]:9464" the bracket closes at 4, so the ':' must stand at 5. Without a closing
    // bracket, close + 1 wraps round to 0, which is why the test below looks at close first.
    const std::size_t colon = v6 ? close + 1 : address.rfind(':');
    if ((v6 && close == std::string::npos) || colon == std::string::npos || colon >= address.size() ||
        address[colon] != ':') {
        error = "the metrics address '" + address + "' is not HOST:PORT or [IPv6]:PORT";
        return false;
    }
    std::string host = v6 ? address.substr(1, close - 1) : address.substr(0, colon);
    const std::string port = address.substr(colon + 1);
    if (!v6 && host == "localhost")
        host = "127.0.0.1";
    unsigned char binary[sizeof(in6_addr)];
    // inet_pton parses numeric text only, so a host name fails here instead of being looked up. An
    // IPv6 address without brackets fails too, as it is tried as IPv4.
    if (inet_pton(v6 ? AF_INET6 : AF_INET, host.c_str(), binary) != 1) {
        error = v6 ? "'" + host + "' is not an IPv6 address"
                   : "the metrics host '" + host + "' is neither a numeric address nor localhost";
        return false;
    }
    if (!portOf(port, error))
        return false;
    // Written only once host and port have both passed; on failure the caller's listen keeps its
    // old value.
    listen = (v6 ? "[" + host + "]" : host) + ":" + port;
    return true;
}
