/*
 * Parses and checks the MQTT settings the operator gives: the broker URL, the topic prefix and
 * topic names, the credentials file or environment, and the CA file. It also derives each
 * per-device topic from Topics::base. The checks report a problem by returning nothing and filling
 * `error`. The files go through ReadGivenFile with the size limits from the header.
 */
#include "plant/publish/mqtt_config.h"

#include "settings/given_file.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <sstream>

namespace lornit::plant {

std::optional<BrokerAddress> ParseBrokerUrl(const std::string& url, std::string& error) {
    BrokerAddress a;
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        rest = url.substr(8);
        a.tls = true;
        a.port = 8883;
    } else {
        error = "the broker address must start with mqtt:// or mqtts://: " + url;
        return std::nullopt;
    }
    if (!rest.empty() && rest.back() == '/') {
        rest.pop_back();
    }
    if (rest.find('@') != std::string::npos) {
        error = "no credentials in the broker address; use --mqtt-credentials or LORNIT_MQTT_USERNAME/"
                "LORNIT_MQTT_PASSWORD";
        return std::nullopt;
    }
    std::string host = rest;
    std::string port;
    if (!rest.empty() && rest.front() == '[') {  // [::1]:1883
        const auto close = rest.find(']');
        if (close == std::string::npos) {
            error = "bad broker address: " + url;
            return std::nullopt;
        }
        host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') {
                error = "bad broker address: " + url;
                return std::nullopt;
            }
            port = rest.substr(close + 2);
        }
    } else if (const auto colon = rest.rfind(':'); colon != std::string::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (host.empty() || host.find('/') != std::string::npos) {
        error = "bad broker address: " + url;
        return std::nullopt;
    }
    a.host = host;
    // A trailing ':' with nothing after it counts as a port and is refused as empty. from_chars
    // must use up the whole text and give 1..65535, so "1883x" and "0" both fail. rest is not
    // empty here, because the host was not.
    if (!port.empty() || rest.back() == ':') {
        int p = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
        if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535) {
            error = "bad broker port in " + url;
            return std::nullopt;
        }
        a.port = p;
    }
    return a;
}

namespace {

// Decodes UTF-8 by hand: the lead byte gives the length and its top bits, and every continuation
// byte must be 10xxxxxx. The per-length minimums in `least` refuse overlong forms: E0 80 80
// decodes to 0, below 0x800. Surrogates, values above 0x10FFFF, C0 controls including NUL, DEL, C1
// controls and any code point ending in FFFE or FFFF are refused too.
bool IsTopicText(const std::string& text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char b = s[i];
        std::size_t length = 1;
        std::uint32_t cp = b;
        if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
            cp = b & 0x1Fu;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            cp = b & 0x0Fu;
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            cp = b & 0x07u;
        } else if (b >= 0x80) {
            return false;  // a continuation byte, or a lead byte no valid sequence has
        }
        if (i + length > n) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((s[i + k] & 0xC0u) != 0x80u) {
                return false;
            }
            cp = (cp << 6) | (s[i + k] & 0x3Fu);
        }
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp < 0x20 ||
            (cp >= 0x7F && cp <= 0x9F) || (cp & 0xFFFEu) == 0xFFFEu) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace

// '+' and '#' are refused anywhere in the name, not only as whole levels.
bool IsTopicName(const std::string& topic) {
    return !topic.empty() && topic.size() <= kMaxTopicBytes && topic.find_first_of("+#") == std::string::npos &&
           IsTopicText(topic);
}

// "plant/lines//" gives "plant/lines". "/plant" and "a//b" are refused, and so is "///", which
// trims to empty. The error repeats the prefix as it was given.
std::optional<std::string> CheckTopicPrefix(const std::string& prefix, std::string& error) {
    std::string p = prefix;
    while (!p.empty() && p.back() == '/') {
        p.pop_back();
    }
    if (p.empty() || p.find_first_of("+#") != std::string::npos || p.find("//") != std::string::npos ||
        p.front() == '/' || p.size() > kMaxTopicPrefixBytes || !IsTopicText(p)) {
        // Whoever prints it escapes what cannot be shown.
        error = "the topic prefix must be levels separated by '/', without '+', '#', empty levels or control "
                "characters, valid UTF-8 of at most " +
                std::to_string(kMaxTopicPrefixBytes) + " bytes: " + prefix;
        return std::nullopt;
    }
    return p;
}

// With base "plant/ttyUSB0" and address 5, this gives "plant/ttyUSB0/5/state". to_string prints
// the uint8_t address as a number, not as a character.
std::string Topics::state(std::uint8_t address) const { return base + "/" + std::to_string(address) + "/state"; }
std::string Topics::events(std::uint8_t address) const {
    return base + "/" + std::to_string(address) + "/events";
}
std::string Topics::deviceAvailability(std::uint8_t address) const {
    return base + "/" + std::to_string(address) + "/availability";
}
std::string Topics::channel(std::uint8_t address, int channel, const char* leaf) const {
    return base + "/" + std::to_string(address) + "/" + std::to_string(channel) + "/" + leaf;
}

namespace {

// Any reader state other than Readable becomes an error naming what the file is for, its path and
// the reader's problem.
std::optional<std::string> ReadNamedFile(const char* what, const std::string& path, std::size_t limit,
                                         std::string& error) {
    GivenFile file = ReadGivenFile(path, limit);
    if (file.state != GivenFileState::Readable) {
        error = std::string("cannot read the ") + what + " " + path + ": " + file.problem;
        return std::nullopt;
    }
    return std::move(file.text);
}

}  // namespace

// Stats the path after the read, so a failing stat only skips the warning. Any group or other
// permission bit sets it. Lines lose a trailing CR, so CRLF files work. A repeated key keeps its
// last value, and an unknown line aborts the read. Both keys are required, but their values may be
// empty.
std::optional<Credentials> ReadCredentialsFile(const std::string& path, std::string& error, std::string& warning) {
    const auto text = ReadNamedFile("credentials file", path, kCredentialsFileLimit, error);
    if (!text) {
        return std::nullopt;
    }
    std::istringstream in(*text);
    // Looked at by name after the read: only a warning hangs on it.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        warning = "the credentials file " + path + " can be read by others than its owner (chmod 600 it)";
    }
    Credentials c;
    bool user = false;
    bool pass = false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.rfind("username=", 0) == 0) {
            c.username = line.substr(9);
            user = true;
        } else if (line.rfind("password=", 0) == 0) {
            c.password = line.substr(9);
            pass = true;
        } else {
            error = "the credentials file " + path + " holds a line that is neither username= nor password=";
            return std::nullopt;
        }
    }
    if (!user || !pass) {
        error = "the credentials file " + path + " needs a username= and a password= line";
        return std::nullopt;
    }
    return c;
}

std::optional<std::string> ReadCaFile(const std::string& path, std::string& error) {
    return ReadNamedFile("CA file", path, kCaFileLimit, error);
}

// The username decides: without one, no credentials are returned even when a password is set. A
// username without a password gives an empty password.
std::optional<Credentials> CredentialsFromEnvironment() {
    const char* user = std::getenv("LORNIT_MQTT_USERNAME");
    if (user == nullptr) {
        return std::nullopt;
    }
    const char* pass = std::getenv("LORNIT_MQTT_PASSWORD");
    return Credentials{user, pass != nullptr ? pass : ""};
}

}  // namespace lornit::plant
