// The two lamp pictures, transparent painting, and the immediate repaint
// when a lamp is set.
#include "tests/support/window_fixture.h"

#include <array>

namespace {

using lornit::test::MakeForm;
using lornit::test::ProgramDir;
using lornit::test::ShowActive;

// Indexed as row y, column x, X marks a lamp pixel and a dot marks background. The table holds 108
// X, the count checked below.
constexpr std::array<const char*, 17> kShape = {
    "........X........", ".X......X......X.", "..X...........X..", "...X...XXX.......",
    ".....XXXXXXX.....", "....XXXXXXXXX....", "....XXXXXXXXX....", "...XXXXXXXXXXX...",
    "XX.XXXXXXXXXXX.XX", "...XXXXXXXXXXX...", "....XXXXXXXXX....", "....XXXXXXXXX....",
    ".....XXXXXXX.....", "...X...XXX...X...", "..X...........X..", ".X......X......X.",
    "........X........",
};

TEST(Lamps, ImagesFollowThePixelTable) {
    ProgramDir dir;
    auto form = MakeForm(dir);
    ASSERT_EQ(form->ImageList1->Count(), 2);
    EXPECT_EQ(form->ImageList1->Width(), 17);
    EXPECT_EQ(form->ImageList1->Height(), 17);
    // Picture 0 paints its lamp pixels grey and picture 1 paints them red; background pixels are
    // white in both.
    const std::array<QColor, 2> lampColour = {QColor(192, 192, 192), QColor(255, 0, 0)};
    for (int index = 0; index < 2; ++index) {
        SCOPED_TRACE(index);
        QImage bitmap;
        form->ImageList1->GetBitmap(index, bitmap);
        ASSERT_EQ(bitmap.size(), QSize(17, 17));
        int lampPixels = 0;
        for (int y = 0; y < 17; ++y) {
            for (int x = 0; x < 17; ++x) {
                const bool lamp = kShape[static_cast<std::size_t>(y)][x] == 'X';
                lampPixels += lamp ? 1 : 0;
                EXPECT_EQ(bitmap.pixelColor(x, y),
                          lamp ? lampColour[static_cast<std::size_t>(index)] : QColor(Qt::white))
                    << x << "," << y;
            }
        }
        EXPECT_EQ(lampPixels, 108);
        // The bottom-left pixel is background, so white is the colour the paint test expects to be
        // transparent.
        EXPECT_EQ(bitmap.pixelColor(0, 16), QColor(Qt::white));
        // IndexOfBitmap matches the bitmap back to its index by its pixels.
        EXPECT_EQ(form->ImageList1->IndexOfBitmap(bitmap), index);
    }
}

// The bottom-left colour is transparent: the panel's face shows around the
// disc, no white square.
TEST(Lamps, PaintWithTheirBottomLeftColourTransparent) {
    ProgramDir dir;
    auto form = MakeForm(dir);
    const QColor face = form->FlatPanel3->palette().color(QPalette::Window);
    // If the face were white, transparent pixels could not be told apart from white ones.
    ASSERT_NE(face, QColor(Qt::white));
    form->ShowLampImage(form->Image1, 1);
    const QImage panel = form->FlatPanel3->grab().toImage();
    // Image1 is a child of FlatPanel3, so its position is already in the coordinates of the panel
    // grab.
    const QPoint origin = form->Image1->pos();
    for (int y = 0; y < 17; ++y) {
        for (int x = 0; x < 17; ++x) {
            const bool lamp = kShape[static_cast<std::size_t>(y)][x] == 'X';
            EXPECT_EQ(panel.pixelColor(origin + QPoint(x, y)), lamp ? QColor(255, 0, 0) : face)
                << x << "," << y;
        }
    }
    // Image33..36 have no picture: only the face.
    const QImage switches = form->FlatPanel4->grab().toImage();
    EXPECT_EQ(switches.pixelColor(form->Image33->pos() + QPoint(8, 8)), face);
}

// The lamp is on screen before the call returns, not at the next idle paint.
TEST(Lamps, ShowingAnImageRepaintsAtOnce) {
    ProgramDir dir;
    auto form = MakeForm(dir);
    ShowActive(*form);
    // Pending paints are flushed first, so the count taken before each call grows only because of
    // ShowLampImage.
    QCoreApplication::processEvents();
    // Repeating 0 shows that setting the index already shown still repaints.
    for (int index : {1, 0, 0}) {
        const int paintsBefore = form->Image7->PaintCount();
        form->ShowLampImage(form->Image7, index);
        EXPECT_GT(form->Image7->PaintCount(), paintsBefore);
        EXPECT_EQ(form->LampImageIndex(form->Image7), index);
    }
    form->ShowLampImage(form->Image35, 1);
    EXPECT_EQ(form->LampImageIndex(form->Image35), 1);
    // Image36 was never given a picture, and LampImageIndex reports that as -1.
    EXPECT_EQ(form->LampImageIndex(form->Image36), -1);
}

}  // namespace
