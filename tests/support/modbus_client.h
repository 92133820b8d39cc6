// A Modbus TCP client on a plain socket for the tests, so that they can
// also send what no library would: requests built by hand, headers that
// lie, bursts that are never read.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace planttest {

// Holds one TCP connection to a Modbus server on the loopback address; send() and ask() write
// requests, and reply() takes exactly one framed answer off the socket.
class RawClient {
public:
    explicit RawClient(int port) {
        // SOCK_CLOEXEC keeps children started by the tests from inheriting the connection and
        // holding it open; on a failed connect fd_ becomes -1, which connected() reports.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawClient() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool send(const std::vector<std::uint8_t>& bytes) {
        // MSG_NOSIGNAL makes a send to a closed connection fail with an error instead of SIGPIPE
        // ending the test; a partial send also counts as failure.
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // One reply's PDU (function code first); none when nothing whole came
    // within `ms` or the server closed the connection.
    std::optional<std::vector<std::uint8_t>> reply(int ms = 5000) {
        std::vector<std::uint8_t> got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (true) {
            // Bytes 4 and 5 hold the big-endian length of unit id plus PDU. Reading two input
            // registers gives the PDU 4, 4 and four data bytes, so the length is 7: the frame is
            // whole at 13 bytes and bytes 7 to 12 are returned.
            if (got.size() >= 6 && got.size() >= 6u + (got[4] << 8 | got[5])) {
                return std::vector<std::uint8_t>(got.begin() + 7, got.begin() + 6 + (got[4] << 8 | got[5]));
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            // The deadline covers the whole reply, so each poll waits only for the time left.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            std::uint8_t b[300];
            // First only the rest of the 6-byte prefix is read, then only the rest of this frame,
            // so a reply that follows stays in the socket for the next call.
            const ssize_t n =
                ::recv(fd_, b, got.size() < 6 ? 6 - got.size() : 6 + (got[4] << 8 | got[5]) - got.size(), 0);
            if (n <= 0) {
                return std::nullopt;
            }
            got.insert(got.end(), b, b + n);
        }
    }
    // Whether the server closed the connection within `ms`.
    bool closedByServer(int ms = 5000) {
        pollfd p{fd_, POLLIN, 0};
        std::uint8_t b[64];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (::poll(&p, 1, 100) > 0 && ::recv(fd_, b, sizeof b, MSG_DONTWAIT) <= 0) {
                return true;
            }
        }
        return false;
    }
    std::optional<std::vector<std::uint8_t>> ask(std::uint8_t unit, std::uint8_t function, std::uint16_t first,
                                                 std::uint16_t quantity) {
        // tid_ is incremented first, so the first request carries 1.
        return send(Request(++tid_, unit, function, first, quantity)) ? reply() : std::nullopt;
    }
    std::optional<std::vector<std::uint16_t>> registers(std::uint8_t unit, int first, int count) {
        const auto r = ask(unit, 4, static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(count));
        // Function 4 reads input registers: the function code, a byte count, then two big-endian
        // bytes per register. An exception reply has another code and size, and yields none.
        if (!r || r->size() != 2u + 2u * static_cast<unsigned>(count) || (*r)[0] != 4) {
            return std::nullopt;
        }
        std::vector<std::uint16_t> out;
        for (int i = 0; i < count; ++i) {
            out.push_back(static_cast<std::uint16_t>((*r)[2 + 2 * i] << 8 | (*r)[3 + 2 * i]));
        }
        return out;
    }
    std::optional<std::vector<bool>> bits(std::uint8_t unit, int first, int count) {
        const auto r = ask(unit, 2, static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(count));
        // Discrete inputs (function 2) come eight to a byte, lowest bit first: 10 inputs take two
        // data bytes, and input 9 is bit 1 of the second.
        if (!r || r->size() != 2u + (static_cast<unsigned>(count) + 7) / 8 || (*r)[0] != 2) {
            return std::nullopt;
        }
        std::vector<bool> out;
        for (int i = 0; i < count; ++i) {
            out.push_back(((*r)[2 + i / 8] >> (i % 8) & 1) != 0);
        }
        return out;
    }

    static std::vector<std::uint8_t> Request(std::uint16_t tid, std::uint8_t unit, std::uint8_t function,
                                             std::uint16_t first, std::uint16_t quantity) {
        // Length 6 counts the unit id, the function code and the four bytes of address and
        // quantity; the protocol id is 0.
        return {static_cast<std::uint8_t>(tid >> 8),
                static_cast<std::uint8_t>(tid),
                0,
                0,
                0,
                6,
                unit,
                function,
                static_cast<std::uint8_t>(first >> 8),
                static_cast<std::uint8_t>(first),
                static_cast<std::uint8_t>(quantity >> 8),
                static_cast<std::uint8_t>(quantity)};
    }

private:
    int fd_ = -1;
    std::uint16_t tid_ = 0;
};

}  // namespace planttest
