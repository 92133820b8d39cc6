#pragma once

#include <QImage>

// The application's icon as it was first drawn: a 32 x 32 reader with a
// count display and a grey and a red lamp, in the sixteen standard colours.
// The icon files in window/ are made from this picture by make_icon; the
// program itself loads the files.
QImage DrawLornitIcon();
