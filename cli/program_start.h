// How the programs of lornit-read start. A script that reads once per
// call pays every millisecond of start-up again, and the plain program has
// no use for an event loop: the link waits on the port itself, and the
// network parts that need one live in lornit-read-full. So on Linux the
// plain program starts without a QCoreApplication (about a millisecond of
// every read); lornit-read-full and the other platforms start with one.
#pragma once

#include <QString>
#include <QStringList>

namespace lornit::cli {

// The command line as QCoreApplication::arguments() gives it: the program
// name first, each argument decoded from the locale's encoding.
QStringList ProgramArguments(int argc, char** argv);

// Stands in for the QCoreApplication the plain program goes without: the
// environment's locale, as the application object would set it, and an
// event dispatcher for this thread that delivers nothing, which the serial
// port's notifiers register with (its waits poll the descriptor directly).
// A timer registered with it is a fault of this program and said on
// standard error.
void StartWithoutEventLoop();

// The folder of this program's file, links resolved: the build folder, or
// /opt/lornit/bin when started through /usr/bin/lornit-read. Empty when it
// cannot be told.
QString ProgramFolder();

}  // namespace lornit::cli
