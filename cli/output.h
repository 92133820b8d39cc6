// Where lornit-read writes: results to stdout, messages and the trace to
// stderr, each flushed as it is written so a pipe sees every row at once.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdio>

namespace lornit::cli {

void Print(const QByteArray& bytes, std::FILE* stream = stdout);
void Print(const QString& text, std::FILE* stream = stdout);

// "lornit-read: <what>: <meaning> (code N)" on stderr.
void PrintFailure(const QString& what, std::int32_t code);

}  // namespace lornit::cli
