// lornit-read without the network: a run that asks for it is handed over
// to lornit-read-full before anything is started (main.cpp), so none of
// this is reached there; it keeps QtNetwork, libmosquitto, OpenSSL,
// libmodbus and libpq out of a plain read.
#include "cli/network.h"

#include "cli/full_program.h"
#include "cli/output.h"

namespace lornit::cli {

bool HasNetworkOutlets() { return false; }

bool AddNetworkOutlets(const RunSetup& setup, Outlets&) {
    if (NeedsFullProgram(setup.options)) {
        Print(QStringLiteral("lornit-read: this lornit-read cannot publish or serve\n"), stderr);
        return false;
    }
    return true;
}

std::unique_ptr<plant::TotalsSource> CentralReportSource(const Options&, std::string& error) {
    error = "this lornit-read was built without the central database";
    return nullptr;
}

}  // namespace lornit::cli
