// The address the metrics are served on: numeric, or localhost, so that serving
// never sends a name to a resolver.

#include "tarndbmgr/TarnPoolMetrics.h"

#include <arpa/inet.h>

#include <cctype>

namespace {

bool portOf(const std::string& text, std::string& error)
{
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
    std::string host, port;
    if (!address.empty() && address[0] == '[') {
        std::size_t close = address.find(']');
        if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') {
            error = "the metrics address '" + address + "' is not [IPv6]:PORT";
            return false;
        }
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
        in6_addr v6;
        if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) {
            error = "'" + host + "' is not an IPv6 address";
            return false;
        }
        if (!portOf(port, error))
            return false;
        listen = "[" + host + "]:" + port;
        return true;
    }
    std::size_t colon = address.rfind(':');
    if (colon == std::string::npos) {
        error = "the metrics address '" + address + "' is not HOST:PORT";
        return false;
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host == "localhost")
        host = "127.0.0.1";
    in_addr v4;
    if (inet_pton(AF_INET, host.c_str(), &v4) != 1) {
        error = "the metrics host '" + host + "' is neither a numeric address nor localhost";
        return false;
    }
    if (!portOf(port, error))
        return false;
    listen = host + ":" + port;
    return true;
}
