#include "plant/serve/listen_address.h"

namespace lornit::plant {

namespace {

bool IsIpv4(const std::string& h) {
    int parts = 0;
    std::size_t from = 0;
    while (true) {
        const auto dot = h.find('.', from);
        const std::string part = h.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(part) > 255) {
            return false;
        }
        ++parts;
        if (dot == std::string::npos) {
            return parts == 4;
        }
        from = dot + 1;
    }
}

// An IPv4 address, an IPv6 address in its usual spellings, or localhost;
// the server checks IPv6 in full when it listens.
bool LooksLikeAddress(const std::string& h) {
    if (h == "localhost" || IsIpv4(h)) {
        return true;
    }
    return h.find(':') != std::string::npos && h.size() <= 45 &&
           h.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos;
}

}  // namespace

bool ParseListenAddress(const std::string& text, std::string& host, std::uint16_t& port, std::string& error) {
    std::string h;
    std::string p = text;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("]:");
        if (close == std::string::npos) {
            error = "'" + text + "' is not HOST:PORT";
            return false;
        }
        h = text.substr(1, close - 1);
        p = text.substr(close + 2);
    } else if (const auto colon = text.rfind(':'); colon != std::string::npos) {
        h = text.substr(0, colon);
        p = text.substr(colon + 1);
        if (h.find(':') != std::string::npos) {
            error = "'" + text + "': an IPv6 address goes in brackets, [::1]:PORT";
            return false;
        }
    }
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(p) > 65535) {
        error = "'" + text + "' is not HOST:PORT with a port from 0 to 65535";
        return false;
    }
    if (h.empty()) {
        h = "127.0.0.1";
    }
    if (!LooksLikeAddress(h)) {
        error = "'" + h + "' is not an IP address";
        return false;
    }
    host = h;
    port = static_cast<std::uint16_t>(std::stoul(p));
    return true;
}

bool IsLoopbackHost(const std::string& host) {
    // What the listen address parser gives: an address or localhost. The
    // loopback is 127.0.0.0/8 and ::1, in any of their spellings (here
    // without QtNetwork, which a plain read does not load).
    const auto startsWith = [&host](const char* prefix) { return host.rfind(prefix, 0) == 0; };
    return host == "localhost" || host == "::1" || host == "0:0:0:0:0:0:0:1" || startsWith("127.") ||
           startsWith("::ffff:127.");
}

}  // namespace lornit::plant
