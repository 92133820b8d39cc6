// Where lornit-read writes: results to stdout, messages and the trace to
// stderr, each flushed as it is written so a pipe sees every row at once.
// A result that cannot be written (a full disk, a closed stdout) is never
// taken for success: it is remembered, and the program ends with
// kExitOutput.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdio>

namespace lornit::cli {

inline constexpr int kExitOutput = 3;

// Makes sure descriptors 0, 1 and 2 are open before anything else is, so
// that a port or file opened later can never land on one of them and
// receive what is meant for the terminal. A stdout found closed counts as
// an output that cannot be written.
void GuardStandardStreams();

// False when the bytes could not all be written and flushed.
bool Print(const QByteArray& bytes, std::FILE* stream = stdout);
bool Print(const QString& text, std::FILE* stream = stdout);

// Whether `stream` goes to a terminal (a person watching, not a log).
bool IsTerminal(std::FILE* stream);

// "lornit-read: <what>: <meaning> (code N)" on stderr.
void PrintFailure(const QString& what, std::int32_t code);

// True once a write to stdout has failed.
bool OutputLost();

// Flushes and closes stdout; on any failure so far says so on stderr and
// returns kExitOutput, otherwise `exitCode`.
int FinishOutput(int exitCode);

}  // namespace lornit::cli
