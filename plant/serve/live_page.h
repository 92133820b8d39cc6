// The live page of a polling run (--http): what the bus reads now, lamp
// changes as they happen, trends and reports from the store. The page's
// data is the reading record's own JSON (RecordJson) and the lamp events'
// (EventJson), pushed to the browser as server-sent events; the page draws
// them itself. Nothing in it changes a device or a setting: GET only.
//
// The polling thread hands every record and event to it; the server's
// thread reads the state for a new listener. Both go through one mutex.
#pragma once

#include "plant/record/channel_map.h"
#include "plant/record/reading_record.h"
#include "plant/serve/http_server.h"

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lornit::plant {

// Where lornit-read looks for Chart.js (Debian's libjs-chart.js): served
// from there at run time; the page does without charts when it is missing.
inline constexpr const char* kChartJsPath = "/usr/share/javascript/chart.js/chart.min.js";

class LivePage {
public:
    struct Config {
        LineInfo line;
        std::vector<std::uint8_t> addresses;  // the devices polled, in polling order
        std::string storePath;                // --store; empty: no trends, no reports
        std::string chartJsPath = kChartJsPath;
        // --channels: the export has the map's columns, as --report does.
        std::optional<ChannelMap> channels;
    };

    explicit LivePage(Config config);
    LivePage(const LivePage&) = delete;
    LivePage& operator=(const LivePage&) = delete;

    // Adds the page's paths to `routes`, so it can share a server with
    // other routes (the metrics). The page must outlive the server.
    void addRoutes(HttpServer::Routes& routes);
    // The server the routes were given to: where readings are pushed from
    // now on. Null stops the pushing (before the server goes).
    void attach(HttpServer* server);

    // From the polling thread: a device's record (RecordJson), and each
    // lamp event (EventJson) it brought.
    void reading(std::uint8_t address, const std::string& recordJson, bool good);
    void lampEvent(const std::string& eventJson);
    // At the end of a round: what the round brought goes to the browsers in
    // one piece, so the server's thread wakes once a round, not once a device.
    void flush();

    // What a new listener gets first: the line, the devices with their
    // latest and last good record, the recent lamp events.
    std::string stateJson() const;

    // Lamp events kept for a new listener.
    static constexpr std::size_t kKeptEvents = 500;

private:
    HttpResponse trends(const HttpRequest& request) const;
    HttpResponse exportCsv(const HttpRequest& request) const;
    HttpResponse chartJs() const;

    struct Device {
        std::string latest;  // empty: not read yet
        std::string good;    // the latest good one; empty: none yet
    };

    const Config config_;
    mutable std::mutex mutex_;
    std::map<std::uint8_t, Device> devices_;
    std::deque<std::string> events_;
    HttpServer* server_ = nullptr;
    std::string pending_;  // events of the round not yet pushed
};

// The stream path and its event names, as page.js listens for them.
inline constexpr const char* kLiveEventsPath = "/events";

}  // namespace lornit::plant
