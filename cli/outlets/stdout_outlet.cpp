/*
 * The outlet that writes each reading to standard output, as CSV rows under a header written at
 * start or as JSON lines, with its lamp events after it when asked for. A write that fails marks
 * it failed, and the run stops at its next check.
 */
#include "cli/outlets/core_outlets.h"

#include "cli/output.h"

#include "plant/record/record_format.h"

namespace lornit::cli {

namespace {

class Stdout final : public Outlet {
public:
    explicit Stdout(const RunSetup& setup)
        : json_(setup.options.json), events_(setup.options.bus.events), mapped_(setup.mapped) {}

    void started(plant::TotalsStore*) override {
        if (!json_) {
            write(plant::CsvHeader(mapped_));
        }
    }

    // A reading and its events go out in one write and one flush, so a pipe sees them together.
    void reading(const HeldReading& held) override {
        std::string text = json_ ? held.json + "\n" : plant::CsvRow(held.record, mapped_);
        if (events_) {
            for (const std::string& e : held.events) {
                text += e + "\n";
            }
        }
        write(text);
    }

    bool failed() override { return lost_; }

private:
    void write(const std::string& text) {
        if (!Print(QByteArray::fromStdString(text))) {
            lost_ = true;
        }
    }

    const bool json_;
    const bool events_;
    const bool mapped_;
    bool lost_ = false;
};

}  // namespace

void AddStdout(const RunSetup& setup, Outlets& outlets) { outlets.push_back(std::make_unique<Stdout>(setup)); }

}  // namespace lornit::cli
