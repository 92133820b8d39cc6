// The outlets every lornit-read has; those that talk to the network are
// made behind the seam in cli/network.h.
#pragma once

#include "cli/outlets/outlet.h"

namespace lornit::cli {

// Each reading's line on standard output: CSV under its header, or JSON,
// each with its lamp events given --events. A line that cannot be written
// is lost for good: the run stops.
void AddStdout(const RunSetup& setup, Outlets& outlets);

// The run's metrics fed with every reading and round, and written to
// --metrics-textfile after each round. False (the reason said) when the
// file cannot be written at the start. Last in the list: a round's end
// takes what the outlets before it have told the metrics.
bool AddMetrics(const RunSetup& setup, Outlets& outlets);

}  // namespace lornit::cli
