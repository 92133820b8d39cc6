// lornit-read without the Modbus server: --modbus hands the run over to
// lornit-read-full before anything is started, so none of this is reached
// there; it keeps libmodbus out of a plain read.
#include "plant/modbus/modbus_server.h"

namespace lornit::plant {

struct ModbusServer::Impl {};

std::unique_ptr<ModbusServer> ModbusServer::Start(const std::string&, std::uint16_t, std::string& error, Limits) {
    error = "this lornit-read was built without the Modbus server";
    return nullptr;
}

ModbusServer::~ModbusServer() = default;

void ModbusServer::reading(const ReadingRecord&) {}

}  // namespace lornit::plant
