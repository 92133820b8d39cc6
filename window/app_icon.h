#pragma once

#include <QIcon>

// The application's icon: a 32 x 32 reader with a count display and a
// grey and a red lamp, in the sixteen standard colours. Loaded from the
// program's resources (see CMakeLists.txt); the files are made from the
// drawing in packaging/icon.
QIcon LornitIcon();
