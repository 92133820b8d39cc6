// lornit-read without the central database: --central hands the run over
// to lornit-read-full before anything is started, so none of this is
// reached there; it keeps libpq out of a plain read.
#include "plant/central/central_db.h"

namespace lornit::plant {

std::unique_ptr<TotalsSource> CentralDb::ForReport(const CentralConfig&, std::string& error) {
    error = "this lornit-read was built without the central database";
    return nullptr;
}

struct CentralCopy::Impl {};

std::unique_ptr<CentralCopy> CentralCopy::Start(const CentralConfig&, const std::string&, const std::string&, Say,
                                                std::string& error) {
    error = "this lornit-read was built without the central database";
    return nullptr;
}

CentralCopy::~CentralCopy() = default;

void CentralCopy::committed() {}

CentralState CentralCopy::state() const { return {}; }

}  // namespace lornit::plant
