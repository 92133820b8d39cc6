// The window's icon is the picture the program has always drawn: the icon
// files are made from that drawing (packaging/icon) and the program loads
// them from its resources, so a file regenerated wrongly, edited by hand or
// left out of the program shows up here.
#include "tests/support/window_fixture.h"

#include "packaging/icon/icon_drawing.h"
#include "window/app_icon.h"

#include <QImage>

namespace {

using lornit::test::MakeForm;
using lornit::test::ProgramDir;

QImage at32(const QIcon& icon) {
    return icon.pixmap(QSize(32, 32)).toImage();
}

TEST(AppIcon, WindowAndIconFilesHoldTheDrawnPicture) {
    const QImage drawn = DrawLornitIcon().convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(drawn.size(), QSize(32, 32));

    ProgramDir dir;
    auto form = MakeForm(dir);
    const struct {
        const char* what;
        QImage image;
    } cases[] = {
        {"the window's icon", at32(form->windowIcon())},
        {"the application icon", at32(LornitIcon())},
        {"the Windows icon file", QImage(QStringLiteral(LORNIT_ICON_ICO))},
        {"the desktop's PNG", QImage(QStringLiteral(LORNIT_ICON_PNG))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.image.size(), QSize(32, 32));
        EXPECT_TRUE(c.image.convertToFormat(QImage::Format_ARGB32) == drawn);
    }
}

}  // namespace
