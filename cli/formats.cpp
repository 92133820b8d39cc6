/*
 * Formats a bus scan's answers for output: a text table, or an indented JSON array of address and
 * id objects.
 */
#include "cli/formats.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace lornit::cli {

QString ScanTable(const std::vector<ScanHit>& hits) {
    if (hits.empty()) {
        return QStringLiteral("no device answered\n");
    }
    QString table = QStringLiteral("Address  Identification\n");
    for (const ScanHit& hit : hits) {
        // The address is right-aligned in seven characters under "Address", so address 5 gives "
        // 5  " before the id.
        table += QStringLiteral("%1  %2\n").arg(hit.address, 7).arg(Printable(hit.id));
    }
    return table;
}

QByteArray ScanJson(const std::vector<ScanHit>& hits) {
    QJsonArray found;
    for (const ScanHit& hit : hits) {
        QJsonObject entry;
        entry[QStringLiteral("address")] = hit.address;
        // The JSON gets the id as it came, not passed through Printable as in the table.
        entry[QStringLiteral("id")] = hit.id;
        found.append(entry);
    }
    return QJsonDocument(found).toJson(QJsonDocument::Indented);
}

}  // namespace lornit::cli
