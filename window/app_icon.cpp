#include "window/app_icon.h"

#include <QString>

QIcon LornitIcon() {
    // The same picture is installed for the desktop (packaging/) and sits in
    // app_icon.ico for a Windows build.
    return QIcon(QStringLiteral(":/lornit/app_icon.png"));
}
