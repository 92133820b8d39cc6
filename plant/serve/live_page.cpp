/*
 * Serves the live page and keeps the state it shows. The polling thread calls reading and
 * lampEvent, which under mutex_ update each device's latest and last good record and the recent
 * lamp events, and append event text to pending_; flush then hands a round's text to the attached
 * server's /events stream in one call. The server's thread reads the same state through stateJson,
 * as the stream's greeting and as /state.json. Trends and CSV exports open their own read-only
 * store per request, and the page's files come from built-in resources or, for Chart.js, from
 * disk.
 */
#include "plant/serve/live_page.h"

#include "plant/record/json_line.h"
#include "plant/record/record_format.h"
#include "plant/store/period_report.h"
#include "plant/store/totals_store.h"

#include <QFile>

#include <chrono>

namespace lornit::plant {

namespace {

// The page runs its own script only, from this server, and talks to this
// server only; no frame may hold it.
constexpr const char* kPagePolicy =
    "Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// The trend windows, in quarters of an hour (the store's grain), each
// ending with the current quarter.
struct TrendWindow {
    const char* name;
    int buckets;
};
// Four, 32 and 96 quarters: one, eight and twenty-four hours back from the end of the current
// quarter.
constexpr TrendWindow kTrendWindows[] = {{"hour", 4}, {"shift", 32}, {"day", 96}};
constexpr int kSeriesBuckets = 96;  // the charts: the last day, quarter by quarter

HttpResponse Text(int status, std::string body) { return {status, "text/plain; charset=utf-8", std::move(body), {}}; }

HttpResponse Json(std::string body) { return {200, "application/json", std::move(body), {}}; }

// A file of the page, built into the program.
HttpResponse Asset(const char* name, const char* type) {
    // The path under the built-in resources; a file not built in cannot be opened and gives 404.
    QFile file(QStringLiteral(":/lornit/page/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly)) {
        return Text(404, "not found\n");
    }
    // Only these built-in files carry the page policy header; Chart.js and the JSON answers go
    // without it.
    HttpResponse r{200, type, file.readAll().toStdString(), {kPagePolicy}};
    return r;
}

// The items are already JSON text and are joined unescaped; no items gives "[]".
std::string Join(const std::vector<std::string>& items) {
    std::string a = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        a += (i ? "," : "") + items[i];
    }
    return a + "]";
}

// An empty record, not read yet or never good, becomes JSON null rather than an empty string.
std::string DeviceJson(std::uint8_t address, const std::string& latest, const std::string& good) {
    return JsonLine()
        .number("address", static_cast<int>(address))
        .raw("latest", latest.empty() ? "null" : latest)
        .raw("good", good.empty() ? "null" : good)
        .str();
}

}  // namespace

// One entry per configured address, made here so that stateJson's devices_.at finds each of them;
// a repeated address still gets one entry.
LivePage::LivePage(Config config) : config_(std::move(config)) {
    for (const std::uint8_t a : config_.addresses) {
        devices_[a];
    }
}

// The handlers that capture this read the page's state from the server's thread, which is why the
// page must outlive the server.
void LivePage::addRoutes(HttpServer::Routes& routes) {
    routes.pages["/"] = [](const HttpRequest&) { return Asset("index.html", "text/html; charset=utf-8"); };
    routes.pages["/page.js"] = [](const HttpRequest&) { return Asset("page.js", "text/javascript; charset=utf-8"); };
    routes.pages["/page.css"] = [](const HttpRequest&) { return Asset("page.css", "text/css; charset=utf-8"); };
    routes.pages["/chart.js"] = [this](const HttpRequest&) { return chartJs(); };
    routes.pages["/state.json"] = [this](const HttpRequest&) { return Json(stateJson()); };
    routes.pages["/trends.json"] = [this](const HttpRequest& r) { return trends(r); };
    // The one route whose cost the client chooses: off the server's thread,
    // one at a time.
    routes.work["/export.csv"] = [this](const HttpRequest& r) { return exportCsv(r); };
    // A new listener first gets the whole state as one "state" event.
    routes.streams[kLiveEventsPath] = [this] { return HttpServer::EventText("state", stateJson()); };
}

// Set under the mutex, and flush reads it only under the same mutex.
void LivePage::attach(HttpServer* server) {
    std::lock_guard lock(mutex_);
    server_ = server;
}

// latest is always replaced, good only for a good reading; the event carries both, so the browser
// keeps the last good record while a device fails.
void LivePage::reading(std::uint8_t address, const std::string& recordJson, bool good) {
    std::lock_guard lock(mutex_);
    Device& d = devices_[address];
    d.latest = recordJson;
    if (good) {
        d.good = recordJson;
    }
    pending_ += HttpServer::EventText("reading", DeviceJson(address, d.latest, d.good));
}

// Keeps at most kKeptEvents: the 501st event pushes out the oldest.
void LivePage::lampEvent(const std::string& eventJson) {
    std::lock_guard lock(mutex_);
    events_.push_back(eventJson);
    if (events_.size() > kKeptEvents) {
        events_.pop_front();
    }
    pending_ += HttpServer::EventText("lamp", eventJson);
}

void LivePage::flush() {
    std::string text;
    HttpServer* server = nullptr;
    {
        std::lock_guard lock(mutex_);
        // The swap empties pending_ under the lock; the hand-over to the server comes after the
        // lock is released, so polling does not hold mutex_ while publishing.
        text.swap(pending_);
        server = server_;
    }
    // After the state is changed: a listener that joins in between gets
    // these readings twice, never not at all.
    if (server != nullptr && !text.empty()) {
        // With no server attached the round's text is dropped, since pending_ was already emptied.
        server->publishText(kLiveEventsPath, text);
    }
}

// Copies the state under the lock and builds the JSON outside it, devices in the configured
// polling order.
std::string LivePage::stateJson() const {
    std::vector<std::string> devices;
    std::vector<std::string> events;
    {
        std::lock_guard lock(mutex_);
        for (const std::uint8_t a : config_.addresses) {
            const Device& d = devices_.at(a);
            devices.push_back(DeviceJson(a, d.latest, d.good));
        }
        events.assign(events_.begin(), events_.end());
    }
    return JsonLine()
        .text("line", QString::fromStdString(config_.line.name))
        .text("port", QString::fromStdString(config_.line.port))
        .number("speed", config_.line.speed)
        .boolean("store", !config_.storePath.empty())
        .raw("devices", Join(devices))
        .raw("events", Join(events))
        .str();
}

HttpResponse LivePage::chartJs() const {
    // Read when asked: the package may be installed or removed while the
    // service runs, and the browser caches nothing (no-store) anyway.
    QFile file(QString::fromStdString(config_.chartJsPath));
    if (!file.open(QIODevice::ReadOnly)) {
        return Text(404, "Chart.js is not installed (" + config_.chartJsPath + "): install libjs-chart.js\n");
    }
    return {200, "text/javascript; charset=utf-8", file.readAll().toStdString(), {}};
}

// Without a store this is a 200 carrying only "store": false, which the page can tell apart from a
// store that fails to open (503).
HttpResponse LivePage::trends(const HttpRequest&) const {
    if (config_.storePath.empty()) {
        return Json(JsonLine().boolean("store", false).str());
    }
    // A connection of its own, read-only, for this request: the polling
    // side's is not safe to share, and SQLite's write-ahead log lets a
    // reader see the last committed round while the next one is written.
    std::string error;
    const auto store = TotalsStore::Open(config_.storePath, TotalsStore::Mode::Read, error);
    if (!store) {
        return {503, "application/json",
                JsonLine().boolean("store", true).text("error", QString::fromStdString(error)).str(), {}};
    }
    const std::int64_t nowMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(WallClock::now().time_since_epoch()).count();
    // The end of the quarter now falls in: with kBucketMs 900000 and nowMs 1000000, endMs is (1 +
    // 1) × 900000 = 1800000, so every window includes the quarter in progress.
    const std::int64_t endMs = (nowMs / kBucketMs + 1) * kBucketMs;
    // Keeps this line's devices only, keyed and so ordered by address; error is checked once,
    // after all the queries.
    const auto devicesOf = [&](std::int64_t from, std::int64_t to) {
        std::map<int, DeviceIncrease> out;
        for (DeviceIncrease& d : store->increases(from, to, error)) {
            if (d.line == config_.line.name) {
                out[d.address] = std::move(d);
            }
        }
        return out;
    };
    // Per device: each window's increase and covered time, and the
    // quarter-hour series of the last day.
    std::map<int, std::vector<std::string>> windows;
    std::map<int, std::vector<std::string>> series;
    for (const TrendWindow& w : kTrendWindows) {
        for (const auto& [address, d] : devicesOf(endMs - w.buckets * kBucketMs, endMs)) {
            windows[address].push_back(JsonLine()
                                           .text("window", QString::fromLatin1(w.name))
                                           .number("covered_ms", d.coveredMs)
                                           .raw("increase", JsonLine::Integers(d.increase))
                                           .str());
        }
    }
    // Ninety-six queries, one per quarter; a device with no entry in a quarter gets no point
    // there, so a series can be shorter than 96.
    for (std::int64_t b = endMs - kSeriesBuckets * kBucketMs; b < endMs; b += kBucketMs) {
        for (const auto& [address, d] : devicesOf(b, b + kBucketMs)) {
            series[address].push_back(JsonLine()
                                          .number("start_ms", b)
                                          .number("covered_ms", d.coveredMs)
                                          .raw("increase", JsonLine::Integers(d.increase))
                                          .str());
        }
    }
    // An error from any of the queries turns the whole answer into a 503.
    if (!error.empty()) {
        return {503, "application/json",
                JsonLine().boolean("store", true).text("error", QString::fromStdString(error)).str(), {}};
    }
    std::vector<std::string> devices;
    // Only devices with at least one window are listed; series[address] gives an empty list for
    // one with no points.
    for (const auto& [address, w] : windows) {
        devices.push_back(
            JsonLine().number("address", address).raw("windows", Join(w)).raw("series", Join(series[address])).str());
    }
    return Json(JsonLine()
                    .boolean("store", true)
                    .number("now_ms", nowMs)
                    .number("end_ms", endMs)
                    .number("bucket_ms", kBucketMs)
                    .raw("devices", Join(devices))
                    .str());
}

HttpResponse LivePage::exportCsv(const HttpRequest& request) const {
    if (config_.storePath.empty()) {
        return Text(404, "reports need --store\n");
    }
    const QString report = QString::fromStdString(request.queryValue("report"));
    const std::optional<PeriodKind> kind = ParsePeriodKind(report);
    if (!kind) {
        return Text(400, "report must be day, hour or shift\n");
    }
    const QTimeZone zone = QTimeZone::systemTimeZone();
    const QDateTime now = QDateTime::currentDateTime().toTimeZone(zone);
    const QString fromText = QString::fromStdString(request.queryValue("from"));
    const QString toText = QString::fromStdString(request.queryValue("to"));
    // As --from and --to: none is the current period, --from alone runs
    // to now.
    const std::optional<QDateTime> from = fromText.isEmpty() ? std::optional(now) : ParseLocalTime(fromText, zone);
    const std::optional<QDateTime> to =
        toText.isEmpty() ? (fromText.isEmpty() ? from : std::optional(now)) : ParseLocalTime(toText, zone);
    if (!from || !to) {
        return Text(400, "from and to are a local date YYYY-MM-DD or date and time YYYY-MM-DDTHH:MM\n");
    }
    if (*from > *to) {
        return Text(400, "from is after to\n");
    }
    std::vector<QTime> shifts;
    // Shift starts come only from the shifts parameter; when it is absent the empty text fails to
    // parse and the request gets 400.
    if (*kind == PeriodKind::Shift) {
        QString why;
        const auto starts = ParseShiftStarts(QString::fromStdString(request.queryValue("shifts")), why);
        if (!starts) {
            return Text(400, "shifts: " + why.toStdString() + "\n");
        }
        shifts = *starts;
    }
    std::string error;
    const auto store = TotalsStore::Open(config_.storePath, TotalsStore::Mode::Read, error);
    if (!store) {
        return Text(503, "cannot read the store: " + error + "\n");
    }
    // Whoever reaches the page chooses the span: what it costs is bounded
    // by the rows it would make, counted before any is made.
    const ReportSpan span{*kind, *from, *to, zone, shifts};
    // A cap on rows, not their exact count: a span too long is refused before the store is walked
    // for rows.
    const std::int64_t most = ReportRowsAtMost(*store, span, config_.line.name, now, error);
    if (!error.empty()) {
        return Text(503, "cannot read the store: " + error + "\n");
    }
    if (most > kMaxReportRows) {
        return Text(400, "the export would have up to " + std::to_string(most) +
                             " rows (periods times devices); one export has at most " +
                             std::to_string(kMaxReportRows) +
                             ": choose a shorter span, or use lornit-read --report\n");
    }
    const ChannelMap* channels = config_.channels ? &*config_.channels : nullptr;
    std::string csv = ReportCsvHeader(channels != nullptr);
    // The whole CSV is built in memory, piece by piece; returning true asks for every piece.
    ForEachReportPiece(*store, span, config_.line.name, now, error, channels, [&](const std::vector<ReportRow>& rows) {
        for (const ReportRow& row : rows) {
            csv += ReportCsvRow(row, channels != nullptr);
        }
        return true;
    });
    if (!error.empty()) {
        return Text(503, "cannot read the store: " + error + "\n");
    }
    // By now report is one of three words and the dates are digits, so the name needs nothing
    // escaped inside the quotes.
    const std::string name = "lornit-" + report.toStdString() + "-" +
                             from->toString(QStringLiteral("yyyyMMdd")).toStdString() + "-" +
                             to->toString(QStringLiteral("yyyyMMdd")).toStdString() + ".csv";
    return {200, "text/csv; charset=utf-8", std::move(csv), {"Content-Disposition: attachment; filename=\"" + name + "\""}};
}

}  // namespace lornit::plant
