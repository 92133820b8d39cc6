// The listen addresses the options name (--http, --metrics, --modbus), as
// text: checked when the command line is read, by a program that may never
// listen, so nothing here needs a network library.
#pragma once

#include <cstdint>
#include <string>

namespace lornit::plant {

// Where to listen: "HOST:PORT", "[IPv6]:PORT", ":PORT" or "PORT". The host
// is an address (or "localhost"); without one it is 127.0.0.1, so nothing
// is reachable from outside the machine unless asked for. False, with
// `error` set, when the text is none of these.
bool ParseListenAddress(const std::string& text, std::string& host, std::uint16_t& port, std::string& error);

// Whether `host` (as ParseListenAddress gives it) reaches only this
// machine: 127.0.0.0/8, ::1, localhost. The live page and Modbus TCP ask
// no one for a password: any other address is said on standard error.
bool IsLoopbackHost(const std::string& host);

}  // namespace lornit::plant
