#include "plant/modbus/modbus_server.h"

#include "plant/modbus/modbus_map.h"

#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace lornit::plant {

namespace {

// The MBAP header: transaction, protocol, length, unit. The length counts
// the unit and the PDU; the protocol allows a PDU of up to 253 bytes.
constexpr std::size_t kHeader = 7;
constexpr std::size_t kMaxLength = 254;
// Room for one whole frame and the start of the next.
constexpr std::size_t kBuffer = 512;

// What a read asks for: function, first address, quantity.
constexpr std::size_t kReadPdu = 5;
constexpr std::uint16_t kMaxRegisters = MODBUS_MAX_READ_REGISTERS;  // 125
constexpr std::uint16_t kMaxBits = MODBUS_MAX_READ_BITS;            // 2000

struct Connection {
    int fd = -1;
    std::array<std::uint8_t, kBuffer> in{};
    std::size_t size = 0;
    std::chrono::steady_clock::time_point active;
};

}  // namespace

struct ModbusServer::Impl {
    Limits limits;
    modbus_t* ctx = nullptr;
    modbus_mapping_t* mapping = nullptr;
    int listenFd = -1;
    int wake[2] = {-1, -1};
    std::thread thread;

    // The units as the polling thread last handed them over.
    std::mutex mutex;
    std::map<std::uint8_t, ModbusImage> shared;
    // The polling thread's own copies, which the next record builds on.
    std::map<std::uint8_t, ModbusImage> made;

    std::vector<Connection> connections;

    ~Impl() {
        if (thread.joinable()) {
            const char stop = 's';
            [[maybe_unused]] const ssize_t n = ::write(wake[1], &stop, 1);
            thread.join();
        }
        for (const Connection& c : connections) {
            ::close(c.fd);
        }
        for (const int fd : {listenFd, wake[0], wake[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        if (mapping) {
            modbus_mapping_free(mapping);
        }
        if (ctx) {
            modbus_free(ctx);
        }
    }

    void run();
    void accept();
    // False when the connection is to go.
    bool receive(Connection& c);
    bool answer(Connection& c, const std::uint8_t* frame, std::size_t length);
    bool exception(int fd, const std::uint8_t* frame, unsigned code);
};

void ModbusServer::Impl::run() {
    std::vector<pollfd> fds;
    while (true) {
        const auto now = std::chrono::steady_clock::now();
        // Idle connections go; the wait is until the next one would.
        auto next = now + std::chrono::seconds(1);
        std::erase_if(connections, [&](const Connection& c) {
            const auto until = c.active + limits.idle;
            if (until <= now) {
                ::close(c.fd);
                return true;
            }
            next = std::min(next, until);
            return false;
        });
        fds.clear();
        fds.push_back({wake[0], POLLIN, 0});
        fds.push_back({listenFd, POLLIN, 0});
        for (const Connection& c : connections) {
            fds.push_back({c.fd, POLLIN, 0});
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(wait, 1))) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[0].revents != 0) {
            return;
        }
        // Connections first, by their descriptors (accepting may reorder
        // the list).
        std::vector<int> gone;
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            auto it = std::find_if(connections.begin(), connections.end(),
                                   [&](const Connection& c) { return c.fd == fds[i].fd; });
            if (it != connections.end() && !receive(*it)) {
                gone.push_back(it->fd);
            }
        }
        std::erase_if(connections, [&](const Connection& c) {
            if (std::find(gone.begin(), gone.end(), c.fd) == gone.end()) {
                return false;
            }
            ::close(c.fd);
            return true;
        });
        if (fds[1].revents != 0) {
            accept();
        }
    }
}

void ModbusServer::Impl::accept() {
    while (true) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;  // none left (or the client went already)
        }
        if (connections.size() >= limits.connections) {
            // The one idle the longest makes room: a SCADA that reconnects
            // after a network fault gets in even while its old connection
            // still counts.
            auto oldest =
                std::min_element(connections.begin(), connections.end(),
                                 [](const Connection& a, const Connection& b) { return a.active < b.active; });
            ::close(oldest->fd);
            connections.erase(oldest);
        }
        Connection c;
        c.fd = fd;
        c.active = std::chrono::steady_clock::now();
        connections.push_back(c);
    }
}

bool ModbusServer::Impl::receive(Connection& c) {
    const ssize_t n = ::recv(c.fd, c.in.data() + c.size, c.in.size() - c.size, 0);
    if (n == 0) {
        return false;
    }
    if (n < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    c.size += static_cast<std::size_t>(n);
    std::size_t at = 0;
    while (c.size - at >= kHeader) {
        const std::uint8_t* frame = c.in.data() + at;
        const unsigned protocol = frame[2] << 8 | frame[3];
        const std::size_t length = static_cast<std::size_t>(frame[4] << 8 | frame[5]);
        // Not Modbus, or a length no frame has: nothing after it can be
        // trusted to start a frame.
        if (protocol != 0 || length < 2 || length > kMaxLength) {
            return false;
        }
        if (c.size - at < 6 + length) {
            break;  // the rest is still on its way
        }
        c.active = std::chrono::steady_clock::now();
        if (!answer(c, frame, 6 + length)) {
            return false;
        }
        at += 6 + length;
    }
    std::memmove(c.in.data(), c.in.data() + at, c.size - at);
    c.size -= at;
    return true;
}

bool ModbusServer::Impl::exception(int fd, const std::uint8_t* frame, unsigned code) {
    modbus_set_socket(ctx, fd);
    return modbus_reply_exception(ctx, frame, code) >= 0;
}

bool ModbusServer::Impl::answer(Connection& c, const std::uint8_t* frame, std::size_t length) {
    const std::uint8_t unit = frame[6];
    const std::uint8_t function = frame[7];
    const bool registers = function == MODBUS_FC_READ_INPUT_REGISTERS;
    // Read-only: coils and holding registers there are none, and every
    // write is refused the same way.
    if (!registers && function != MODBUS_FC_READ_DISCRETE_INPUTS) {
        return exception(c.fd, frame, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    }
    // The checks libmodbus would make are made here: its own answer to a
    // bad quantity sleeps and then discards what the client sent next.
    if (length != kHeader + kReadPdu) {
        return exception(c.fd, frame, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    }
    const std::size_t first = static_cast<std::size_t>(frame[8] << 8 | frame[9]);
    const std::size_t quantity = static_cast<std::size_t>(frame[10] << 8 | frame[11]);
    if (quantity < 1 || quantity > (registers ? kMaxRegisters : kMaxBits)) {
        return exception(c.fd, frame, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    }
    if (first + quantity > (registers ? modbus_reg::kCount : modbus_bit::kCount)) {
        return exception(c.fd, frame, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    }
    std::optional<SteadyClock::time_point> lastGood;
    {
        const std::lock_guard lock(mutex);
        const auto it = shared.find(unit);
        if (it == shared.end()) {
            // No device at this address on the line, or none read yet.
            return exception(c.fd, frame, MODBUS_EXCEPTION_GATEWAY_TARGET);
        }
        std::memcpy(mapping->tab_input_registers, it->second.registers.data(), sizeof it->second.registers);
        std::memcpy(mapping->tab_input_bits, it->second.bits.data(), sizeof it->second.bits);
        lastGood = it->second.lastGood;
    }
    ModbusImage aged;
    aged.lastGood = lastGood;
    PutU32(mapping->tab_input_registers + modbus_reg::kAge, ModbusAge(aged, SteadyClock::now()));
    modbus_set_socket(ctx, c.fd);
    return modbus_reply(ctx, frame, static_cast<int>(length), mapping) >= 0;
}

ModbusServer::ModbusServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ModbusServer::~ModbusServer() = default;

std::unique_ptr<ModbusServer> ModbusServer::Start(const std::string& host, std::uint16_t port, std::string& error,
                                                  Limits limits) {
    auto impl = std::make_unique<Impl>();
    impl->limits = limits;
    const std::string service = std::to_string(port);
    impl->ctx = modbus_new_tcp_pi(host.c_str(), service.c_str());
    impl->mapping =
        modbus_mapping_new(0, static_cast<int>(modbus_bit::kCount), 0, static_cast<int>(modbus_reg::kCount));
    if (!impl->ctx || !impl->mapping) {
        error = std::string("cannot set up the Modbus server: ") + modbus_strerror(errno);
        return nullptr;
    }
    impl->listenFd = modbus_tcp_pi_listen(impl->ctx, static_cast<int>(limits.connections));
    if (impl->listenFd < 0) {
        const bool v6 = host.find(':') != std::string::npos;
        error = (v6 ? "[" + host + "]" : host) + ":" + service + ": " + modbus_strerror(errno);
        return nullptr;
    }
    // The socket is ours from here: libmodbus only writes the replies.
    modbus_set_socket(impl->ctx, -1);
    ::fcntl(impl->listenFd, F_SETFD, FD_CLOEXEC);
    ::fcntl(impl->listenFd, F_SETFL, ::fcntl(impl->listenFd, F_GETFL) | O_NONBLOCK);
    if (::pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("cannot set up the Modbus server: ") + std::strerror(errno);
        return nullptr;
    }
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    std::uint16_t actual = port;
    if (::getsockname(impl->listenFd, reinterpret_cast<sockaddr*>(&bound), &size) == 0) {
        actual = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                   : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    }
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->run(); });
    std::unique_ptr<ModbusServer> server(new ModbusServer(std::move(impl)));
    server->port_ = actual;
    return server;
}

void ModbusServer::reading(const ReadingRecord& r) {
    const auto found = impl_->made.find(r.address);
    ModbusImage image =
        MakeModbusImage(found == impl_->made.end() ? nullptr : &found->second, r, SteadyClock::now(), WallClock::now());
    {
        const std::lock_guard lock(impl_->mutex);
        impl_->shared[r.address] = image;
    }
    impl_->made[r.address] = std::move(image);
}

}  // namespace lornit::plant
