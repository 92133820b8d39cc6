// lornit-read's options for a whole bus: several addresses in one polling
// run, rates and lamp events, publishing to an MQTT broker.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class QCommandLineParser;

namespace lornit::cli {

// The broker refused the credentials or the TLS certificate, or readings
// were still undelivered at the end (3 is the output's, see output.h).
inline constexpr int kExitBroker = 4;

struct BusOptions {
    // Not empty: a bus run (--interval with an address list, or with
    // --mqtt or --events).
    std::vector<std::uint8_t> addresses;
    bool events = false;
    QString line;                      // empty: the port's path made a topic level
    std::optional<long> statsSeconds;  // none: hourly, or never on a terminal; 0: never
    QString mqttUrl;
    QString mqttCa;
    QString mqttPrefix;       // empty: lornit/<host name>
    QString mqttCredentials;  // empty: LORNIT_MQTT_USERNAME / LORNIT_MQTT_PASSWORD, if set
    std::optional<long> mqttQueue;
    // --metrics: where /metrics is served (empty host: not served).
    std::string metricsHost;
    std::uint16_t metricsPort = 0;
    QString metricsTextfile;  // --metrics-textfile: the collector's directory
    // Home Assistant's MQTT discovery (docs/home-assistant.md).
    bool haDiscovery = false;
    QString haPrefix;  // empty: homeassistant
    // Every channel's total and rate on a topic of its own as well.
    bool channelTopics = false;
    // --http: where the live page listens; empty text: no page.
    QString http;
    std::string httpHost;
    std::uint16_t httpPort = 0;
    // --http-host-name: names the page answers for besides its address,
    // localhost and the machine's own names (a reverse proxy's, an alias).
    std::vector<std::string> httpHostNames;
    // --central: the central PostgreSQL the store is copied to, or a
    // report made from (docs/central.md).
    QString centralUrl;
    QString centralCredentials;  // empty: libpq's PGPASSWORD, .pgpass
    QString centralCa;
    // --modbus: where the Modbus TCP server listens (empty host: none).
    std::string modbusHost;
    std::uint16_t modbusPort = 0;
};

void AddBusOptions(QCommandLineParser& parser);

// Reads the bus options and decides whether this is a bus run; false with
// `error` set when they do not fit together.
bool ReadBusOptions(const QCommandLineParser& parser, BusOptions& bus, QString& error);

}  // namespace lornit::cli
