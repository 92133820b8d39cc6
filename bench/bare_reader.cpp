// The floor a single read is measured against: the five requests of the
// window's single read, written and read with nothing but termios and poll,
// no Qt, no lock files, no retries. Exits 0 when every reply came whole.
//
//   bare_reader PATH BAUD ADDRESS
#include "device_link/protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

namespace p = lornit::protocol;

// Any speed other than 19200 falls back to 9600; "4800", for example, gives B9600.
speed_t Speed(long baud) { return baud == 19200 ? B19200 : B9600; }

std::vector<std::uint8_t> Request(std::uint8_t address, p::Command command, std::vector<std::uint8_t> data) {
    // The header is start byte, address, its complement, command code, sub-code and data length,
    // and the data follows it.
    std::vector<std::uint8_t> f = {p::kRequestStart, address, p::Complement(address), command.code, command.sub,
                                   static_cast<std::uint8_t>(data.size())};
    f.insert(f.end(), data.begin(), data.end());
    // The checksum covers every byte before it, so it has to be appended last.
    f.push_back(p::Checksum(f.data(), f.size()));
    return f;
}

// Loops because one read may return only part of the bytes asked for. Each chunk gets up to 1000
// ms to arrive. Timeout, poll error, end of file and read error all return false.
bool ReadExactly(int fd, std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 1000) <= 0) {
            return false;
        }
        const ssize_t r = ::read(fd, out + got, n - got);
        if (r <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bare_reader PATH BAUD ADDRESS\n");
        return 2;
    }
    const int fd = ::open(argv[1], O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::cfsetspeed(&t, Speed(std::atol(argv[2])));
    ::tcsetattr(fd, TCSANOW, &t);
    // Only the low 8 bits are kept, so 257 becomes address 1.
    const auto address = static_cast<std::uint8_t>(std::atoi(argv[3]));
    const auto memory = [](p::MemoryBlock b) {
        // A memory request's data is the start address, high byte first, then the byte count;
        // start 0x0600 gives 0x06, 0x00.
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(b.start >> 8),
                                         static_cast<std::uint8_t>(b.start & 0xFF), b.bytes};
    };
    const std::vector<std::vector<std::uint8_t>> requests = {
        Request(address, p::kReadDeviceId, {}),
        Request(address, p::kReadSoftwareVersion, {}),
        Request(address, p::kReadMemory, memory(p::kCounts)),
        Request(address, p::kReadRegisters, {p::kStatus.first, p::kStatus.bytes}),
        Request(address, p::kReadMemory, memory(p::kLimitSwitches)),
    };
    std::uint8_t reply[p::kMaxReplyFrame];
    for (const auto& request : requests) {
        // The reply is read in two steps. The header comes first, and its length byte, once
        // checked against kMaxReplyData, sizes the second read: that many data bytes plus one
        // checksum byte.
        if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
            !ReadExactly(fd, reply, p::kHeaderBytes) || reply[p::kStartAt] != p::kReplyStart ||
            reply[p::kLengthAt] > p::kMaxReplyData ||
            !ReadExactly(fd, reply + p::kHeaderBytes, reply[p::kLengthAt] + 1u)) {
            std::fprintf(stderr, "bare_reader: no whole reply\n");
            return 1;
        }
    }
    ::close(fd);
    return 0;
}
