// What a polling run tells its journal (standard error, the service's
// journal): every change of a device's state (answering, failing with its
// code, answering again) and of the port (lost, back), at the round it
// happens, a device replaced by another (its totals start again), every
// count dropped as a misread (a glitch), and
// statistics now and then. A device or port that keeps
// flapping is summarised instead of repeated: at most kChangesSaid changes
// of one of them are said per period, then one line at the period's end
// tells how many more there were.
#pragma once

#include "plant/record/reading_record.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lornit::plant {

class RunJournal {
public:
    using Say = std::function<void(const std::string& line)>;

    static constexpr int kChangesSaid = 3;
    static constexpr SteadyClock::duration kFlapPeriod = std::chrono::minutes(10);

    // `statsEvery`: how often to write statistics; none for never.
    RunJournal(LineInfo line, std::vector<std::uint8_t> addresses, Say say,
               std::optional<SteadyClock::duration> statsEvery, SteadyClock::time_point start);

    // The round's open of the port: kErrOk, or the link's code with the
    // reason the port would not open.
    void portOpened(std::int32_t code, const std::string& why);
    // Every reading, in the order they are made.
    void reading(const ReadingRecord& r, SteadyClock::time_point now);
    // After every round: statistics and flapping summaries when due.
    void roundEnded(SteadyClock::time_point now);

private:
    struct Flaps {
        int changes = 0;     // in the current period
        int unsaid = 0;      // changes beyond kChangesSaid in it
        SteadyClock::time_point periodStart;
    };
    struct Device {
        std::optional<bool> answering;
        std::int32_t lastCode = 0;
        long failedInRow = 0;
        long read = 0;    // since the last statistics
        long failed = 0;
        Flaps flaps;
    };

    // Counts a change; false when it is one too many to say now.
    bool sayable(Flaps& flaps);
    void summariseFlaps(Flaps& flaps, const std::string& what, const std::string& state,
                        SteadyClock::time_point now);
    std::string prefix() const;

    LineInfo line_;
    std::vector<std::uint8_t> addresses_;
    Say say_;
    std::optional<SteadyClock::duration> statsEvery_;
    SteadyClock::time_point lastStats_;
    long rounds_ = 0;
    std::optional<bool> portOpen_;
    std::string portWhy_;
    Flaps portFlaps_;
    std::map<std::uint8_t, Device> devices_;
};

}  // namespace lornit::plant
