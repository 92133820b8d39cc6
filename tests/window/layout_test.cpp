// The main window: every component under its name, kind, parent, place and
// caption; the window's frame, title, focus order and start-up state.
#include "tests/support/window_fixture.h"

#include <QAbstractItemView>

#include <array>

namespace {

using lornit::test::MakeForm;
using lornit::test::PressKey;
using lornit::test::ProgramDir;
using lornit::test::ShowActive;

constexpr int kAuto = -1;  // a label sizes itself to its text

// One expected component, placed relative to its parent. A width and height of kAuto mean the size
// is checked against sizeHint instead.
struct ComponentRow {
    QString name;
    const char* kind;
    QString parent;
    int left, top, width, height;
    QString caption;
};

// Builds the 28 fixed rows, then five rows for each of the 16 channels.
std::vector<ComponentRow> expectedComponents() {
    std::vector<ComponentRow> rows = {
        {"FlatPanel1", "TFlatPanel", "Form1", 0, 0, 404, 471, ""},
        {"FlatPanel2", "TFlatPanel", "FlatPanel1", 6, 46, 154, 356, ""},
        {"FlatPanel3", "TFlatPanel", "FlatPanel1", 163, 46, 153, 356, ""},
        {"FlatPanel4", "TFlatPanel", "FlatPanel1", 6, 406, 310, 61, ""},
        {"Label35", "TLabel", "FlatPanel1", 7, 7, kAuto, kAuto, "Прибор"},
        {"Label36", "TLabel", "FlatPanel1", 7, 25, kAuto, kAuto, "Версия ПО"},
        {"Label2", "TLabel", "FlatPanel1", 327, 7, kAuto, kAuto, "COM порт:"},
        {"Label52", "TLabel", "FlatPanel1", 327, 47, kAuto, kAuto, "Скорость"},
        {"Label3", "TLabel", "FlatPanel1", 326, 91, kAuto, kAuto, "Сет. адрес:"},
        {"Label85", "TLabel", "FlatPanel2", 43, 11, kAuto, kAuto, "Интеграторы"},
        {"Label86", "TLabel", "FlatPanel3", 67, 13, kAuto, kAuto, "Обрыв"},
        {"Label87", "TLabel", "FlatPanel3", 124, 13, kAuto, kAuto, "КЗ"},
        {"Label51", "TLabel", "FlatPanel4", 8, 8, kAuto, kAuto, "Концевики"},
        {"Label47", "TLabel", "FlatPanel4", 18, 34, kAuto, kAuto, "№1"},
        {"Label48", "TLabel", "FlatPanel4", 95, 33, kAuto, kAuto, "№2"},
        {"Label49", "TLabel", "FlatPanel4", 172, 32, kAuto, kAuto, "№3"},
        {"Label50", "TLabel", "FlatPanel4", 250, 32, kAuto, kAuto, "№4"},
        {"m_dev_ID", "TLabel", "FlatPanel1", 72, 7, kAuto, kAuto, ""},
        {"m_PO_ver", "TLabel", "FlatPanel1", 72, 25, kAuto, kAuto, ""},
        {"Image33", "TImage", "FlatPanel4", 40, 31, 17, 17, ""},
        {"Image34", "TImage", "FlatPanel4", 117, 31, 17, 17, ""},
        {"Image35", "TImage", "FlatPanel4", 194, 30, 17, 17, ""},
        {"Image36", "TImage", "FlatPanel4", 272, 30, 17, 17, ""},
        {"mxFCB_ComPort", "TmxFlatComboBox", "FlatPanel1", 325, 19, 73, 21, "COM1"},
        {"mxFCB_Speed", "TmxFlatComboBox", "FlatPanel1", 325, 59, 73, 21, "9600"},
        {"mxFFE_BusAddr", "TmxFlatFloatEdit", "FlatPanel1", 325, 102, 73, 21, "0"},
        {"mxFSB_Read", "TmxFlatSpeedButton", "FlatPanel1", 325, 133, 74, 21, "Прочитать"},
        {"mxFSB_ContRead", "TmxFlatSpeedButton", "FlatPanel1", 325, 166, 74, 21, "Непрерывно"},
    };
    // The top of each channel row in both channel panels. Caption labels use this top, while the
    // lamps sit 2 pixels higher.
    const std::array<int, 16> rowTop = {33,  53,  73,  94,  114, 134, 155, 175,
                                        195, 216, 236, 256, 277, 297, 317, 338};
    // Label numbers of the channel captions in FlatPanel2: Label1, then Label4 to Label18, because
    // Label2 and Label3 caption the port and the address.
    const std::array<int, 16> countCaption = {1, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
    // Label numbers of the channel captions in FlatPanel3, out of order: 37, then 63 to 68, then
    // 38 to 46.
    const std::array<int, 16> lampCaption = {37, 63, 64, 65, 66, 67, 68, 38,
                                             39, 40, 41, 42, 43, 44, 45, 46};
    // For n = 3: the top is 73, and Label5 and Label64 both read Канал 3. Label21 holds the count
    // at x 82, Image3 sits at (78, 71) and Image19 at (124, 71).
    for (int n = 1; n <= 16; ++n) {
        const auto i = static_cast<std::size_t>(n - 1);
        const int y = rowTop[i];
        const QString channel = QStringLiteral("Канал %1").arg(n);
        rows.push_back({QStringLiteral("Label%1").arg(countCaption[i]), "TLabel", "FlatPanel2", 8, y,
                        kAuto, kAuto, channel});
        rows.push_back({QStringLiteral("Label%1").arg(n + 18), "TLabel", "FlatPanel2", 82, y, kAuto,
                        kAuto, ""});
        rows.push_back({QStringLiteral("Label%1").arg(lampCaption[i]), "TLabel", "FlatPanel3", 8, y,
                        kAuto, kAuto, channel});
        rows.push_back({QStringLiteral("Image%1").arg(n), "TImage", "FlatPanel3", 78, y - 2, 17, 17, ""});
        rows.push_back(
            {QStringLiteral("Image%1").arg(n + 16), "TImage", "FlatPanel3", 124, y - 2, 17, 17, ""});
    }
    return rows;
}

// Reads what each kind shows: a label's or button's Caption, the edit's text, or a list's current
// item. Panels and images give an empty string.
QString captionOf(QObject* component) {
    if (auto* label = qobject_cast<TLabel*>(component)) return label->Caption();
    if (auto* button = qobject_cast<TmxFlatSpeedButton*>(component)) return button->Caption();
    if (auto* edit = qobject_cast<TmxFlatFloatEdit*>(component)) return edit->text();
    if (auto* list = qobject_cast<TmxFlatComboBox*>(component)) return list->currentText();
    return {};
}

TEST(Layout, EveryComponentHasItsKindParentPlaceAndCaption) {
    ProgramDir dir;
    auto form = MakeForm(dir);
    const auto rows = expectedComponents();
    // 28 fixed rows plus 16 × 5 = 80 channel rows, 108 in all.
    ASSERT_EQ(rows.size(), 28U + 16U * 5U);
    for (const ComponentRow& row : rows) {
        SCOPED_TRACE(row.name.toStdString());
        QObject* found = form->FindComponent(row.name);
        ASSERT_NE(found, nullptr);
        auto* widget = qobject_cast<QWidget*>(found);
        ASSERT_NE(widget, nullptr);
        EXPECT_STREQ(found->metaObject()->className(), row.kind);
        // Parents are compared by object name, which is the component name.
        EXPECT_EQ(widget->parentWidget()->objectName(), row.parent);
        EXPECT_EQ(widget->pos(), QPoint(row.left, row.top));
        if (row.width == kAuto) {
            // An auto-sized label takes exactly its size hint. One with a caption must also be
            // wider than zero, so a label with text never collapses to nothing.
            EXPECT_EQ(widget->size(), widget->sizeHint());
            if (!row.caption.isEmpty()) {
                EXPECT_GT(widget->width(), 0);
            }
        } else {
            EXPECT_EQ(widget->size(), QSize(row.width, row.height));
        }
        EXPECT_EQ(captionOf(found), row.caption);
    }
    // The members are the components found under the same names.
    EXPECT_EQ(form->Label19, form->FindComponent("Label19"));
    EXPECT_EQ(form->Label68, form->FindComponent("Label68"));
    EXPECT_EQ(form->Image36, form->FindComponent("Image36"));
    EXPECT_EQ(form->mxFFE_BusAddr, form->FindComponent("mxFFE_BusAddr"));
}

TEST(Layout, SmallCaptionsUseNinePixelFontAndTheRestTen) {
    ProgramDir dir;
    auto form = MakeForm(dir);
    // The form's font is ten pixels, and only the three captions on the right are set to nine.
    EXPECT_EQ(form->font().family(), QStringLiteral("MS Sans Serif"));
    EXPECT_EQ(form->font().pixelSize(), 10);
    for (const char* name : {"Label2", "Label52", "Label3"}) {
        EXPECT_EQ(qobject_cast<QWidget*>(form->FindComponent(name))->font().pixelSize(), 9) << name;
    }
    for (const char* name : {"Label35", "Label19", "Label46", "mxFFE_BusAddr", "mxFSB_Read"}) {
        EXPECT_EQ(qobject_cast<QWidget*>(form->FindComponent(name))->font().pixelSize(), 10) << name;
    }
}

TEST(Layout, NumberedLookupReachesCountsAndLamps) {
    ProgramDir dir;
    auto form = MakeForm(dir);
    // NumberedLabel(19) to NumberedLabel(34) give the count labels, whose numbers are the channel
    // plus 18.
    for (int c = 1; c <= 16; ++c) {
        EXPECT_EQ(form->NumberedLabel(c + 18)->objectName(), QStringLiteral("Label%1").arg(c + 18));
    }
    for (int n = 1; n <= 36; ++n) {
        EXPECT_EQ(form->NumberedImage(n)->objectName(), QStringLiteral("Image%1").arg(n));
    }
    // Numbers outside the components give nullptr: Image0, Image37 and Label53.
    EXPECT_EQ(form->NumberedImage(0), nullptr);
    EXPECT_EQ(form->NumberedImage(37), nullptr);
    EXPECT_EQ(form->NumberedLabel(53), nullptr);
    EXPECT_EQ(form->NumberedImage(19)->objectName(), "Image19");  // not "Image1" + "9"
    EXPECT_EQ(form->FindComponent("Timer1"), form->Timer1);
    EXPECT_EQ(form->FindComponent("ImageList1"), form->ImageList1);
}

TEST(Window, FixedSizeMinimiseNoMaximiseTitleAndPlace) {
    ProgramDir dir;
    auto form = MakeForm(dir);
    const QString caption = QStringLiteral("Чтение интеграторов ЛОРНИТ v 1.3");
    EXPECT_EQ(form->windowTitle(), caption);
    EXPECT_EQ(lornit::ApplicationTitle(), caption);
    // The height of 472 is one more than FlatPanel1's 471. Minimum and maximum both equal the
    // size, so the window cannot be resized.
    EXPECT_EQ(form->size(), QSize(404, 472));
    EXPECT_EQ(form->minimumSize(), QSize(404, 472));
    EXPECT_EQ(form->maximumSize(), QSize(404, 472));
    const Qt::WindowFlags flags = form->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_EQ(form->pos(), QPoint(190, 106));
    EXPECT_FALSE(form->windowIcon().isNull());
    // Resizing after show is refused, and the size stays 404 by 472.
    form->show();
    form->resize(600, 600);
    EXPECT_EQ(form->size(), QSize(404, 472));
}

TEST(Window, StartsWithGreyChannelLampsBlankSwitchesAndEmptyTexts) {
    ProgramDir dir;
    // ContinuousMode is a global, set true beforehand so that the check below shows creating the
    // form clears it.
    ContinuousMode = true;
    auto form = MakeForm(dir);
    EXPECT_FALSE(ContinuousMode);
    // Lamps 1 to 32 start on picture 0, the grey one; the four switch images 33 to 36 start with
    // no picture.
    for (int n = 1; n <= 32; ++n) {
        EXPECT_EQ(form->LampImageIndex(form->NumberedImage(n)), 0) << n;
    }
    for (int n = 33; n <= 36; ++n) {
        EXPECT_FALSE(form->NumberedImage(n)->HasPicture()) << n;
    }
    EXPECT_TRUE(form->m_dev_ID->Caption().isEmpty());
    EXPECT_TRUE(form->m_PO_ver->Caption().isEmpty());
    for (int n = 19; n <= 34; ++n) {
        EXPECT_TRUE(form->NumberedLabel(n)->Caption().isEmpty()) << n;
    }
    EXPECT_EQ(form->Timer1->interval(), 750);
    EXPECT_FALSE(form->Timer1->Enabled());
    EXPECT_EQ(form->mxFSB_ContRead->Caption(), QStringLiteral("Непрерывно"));
    // AppDir holds the program directory with a trailing slash, and the settings file is the ini
    // in that directory.
    EXPECT_EQ(AppDir, dir.dirPath() + "/");
    ASSERT_NE(SettingsFile, nullptr);
    EXPECT_EQ(SettingsFile->FileName(), dir.iniPath());
}

TEST(Window, ModuleEndEmptiesAppDir) {
    ProgramDir dir;
    auto form = MakeForm(dir);
    ASSERT_FALSE(AppDir.isEmpty());
    // Unit1Finalize empties AppDir even while the form still exists.
    Unit1Finalize();
    EXPECT_TRUE(AppDir.isEmpty());
}

TEST(Controls, ListsOnlyChooseWithThirteenPixelItems) {
    ProgramDir dir;
    auto form = MakeForm(dir);
    for (TmxFlatComboBox* list : {form->mxFCB_ComPort, form->mxFCB_Speed}) {
        EXPECT_FALSE(list->isEditable());
        EXPECT_EQ(list->view()->sizeHintForRow(0), 13);
    }
    QStringList ports;
    for (int i = 0; i < form->mxFCB_ComPort->count(); ++i) ports << form->mxFCB_ComPort->itemText(i);
    EXPECT_EQ(ports, QStringList({"COM1", "COM2", "COM3", "COM4", "COM5", "COM6"}));
    QStringList speeds;
    for (int i = 0; i < form->mxFCB_Speed->count(); ++i) speeds << form->mxFCB_Speed->itemText(i);
    EXPECT_EQ(speeds, QStringList({"9600", "19200"}));
    // The address edit is right-aligned and keeps whole numbers from 0 to 128.
    EXPECT_TRUE(form->mxFFE_BusAddr->alignment() & Qt::AlignRight);
    EXPECT_EQ(form->mxFFE_BusAddr->MinValue(), 0);
    EXPECT_EQ(form->mxFFE_BusAddr->MaxValue(), 128);
    EXPECT_EQ(form->mxFFE_BusAddr->Decimals(), 0);
}

TEST(Controls, TabCyclesAddressPortSpeedAndButtonsNeverTakeFocus) {
    ProgramDir dir;
    auto form = MakeForm(dir);
    ShowActive(*form);
    EXPECT_EQ(QApplication::focusWidget(), form->mxFFE_BusAddr);
    // Tab cycles address, port, speed and back to address; Shift+Tab goes the other way.
    PressKey(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), form->mxFCB_ComPort);
    PressKey(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), form->mxFCB_Speed);
    PressKey(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), form->mxFFE_BusAddr);
    PressKey(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), form->mxFCB_Speed);

    for (TmxFlatSpeedButton* button : {form->mxFSB_Read, form->mxFSB_ContRead}) {
        EXPECT_EQ(button->focusPolicy(), Qt::NoFocus);
        EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor);
        // Clicking a button that takes no focus leaves the focus on mxFCB_Speed, where Shift+Tab
        // put it.
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(QApplication::focusWidget(), form->mxFCB_Speed);
    }
}

TEST(Controls, ButtonClickRaisesOnClickWithItsSender) {
    ProgramDir dir;
    auto form = MakeForm(dir);
    ShowActive(*form);
    // OnClick passes the button itself as its sender argument.
    QObject* sender = nullptr;
    QObject::connect(form->mxFSB_Read, &TmxFlatSpeedButton::OnClick,
                     [&](QObject* s) { sender = s; });
    QTest::mouseClick(form->mxFSB_Read, Qt::LeftButton);
    EXPECT_EQ(sender, form->mxFSB_Read);
}

// The frame is drawn the same whether or not the control has the focus.
TEST(Controls, FlatFramesAreGreyAndIgnoreFocus) {
    ProgramDir dir;
    auto form = MakeForm(dir);
    ShowActive(*form);
    const QColor grey(128, 128, 128);
    const QList<QWidget*> controls = {form->mxFFE_BusAddr, form->mxFCB_ComPort, form->mxFCB_Speed,
                                      form->mxFSB_Read};
    for (QWidget* control : controls) {
        SCOPED_TRACE(control->objectName().toStdString());
        QImage before = control->grab().toImage();
        // Buttons take no focus, so for them the before and after grabs show the same state.
        if (control->focusPolicy() != Qt::NoFocus) {
            control->setFocus(Qt::TabFocusReason);
            ASSERT_TRUE(control->hasFocus());
        }
        QImage after = control->grab().toImage();
        const int w = before.width() - 1;
        const int h = before.height() - 1;
        // The four corners and the four edge middles must be the grey frame both before and after
        // focusing.
        for (const QPoint p : {QPoint(0, 0), QPoint(w, 0), QPoint(0, h), QPoint(w, h), QPoint(w / 2, 0),
                               QPoint(0, h / 2), QPoint(w / 2, h), QPoint(w, h / 2)}) {
            EXPECT_EQ(before.pixelColor(p), grey) << p.x() << "," << p.y();
            EXPECT_EQ(after.pixelColor(p), grey) << p.x() << "," << p.y();
        }
    }
}

TEST(Controls, PanelsHaveOnePixelFrameOnTheWindowColour) {
    ProgramDir dir;
    auto form = MakeForm(dir);
    const QColor frame(160, 150, 131);
    const QColor face = form->palette().color(QPalette::Button);
    // The window colour equals the button colour, which is the face colour expected inside the
    // frame.
    EXPECT_EQ(form->palette().color(QPalette::Window), face);
    for (TFlatPanel* panel : {form->FlatPanel2, form->FlatPanel3, form->FlatPanel4}) {
        const QImage image = panel->grab().toImage();
        const int w = image.width() - 1;
        const int h = image.height() - 1;
        // The corners and edges are the frame colour, while (1, 1) and (w-1, h-1) are already face
        // colour, so the frame is one pixel wide.
        EXPECT_EQ(image.pixelColor(0, 0), frame);
        EXPECT_EQ(image.pixelColor(w, h), frame);
        EXPECT_EQ(image.pixelColor(w, 1), frame);
        EXPECT_EQ(image.pixelColor(1, h), frame);
        EXPECT_EQ(image.pixelColor(1, 1), face);
        EXPECT_EQ(image.pixelColor(w - 1, h - 1), face);
        EXPECT_EQ(panel->focusPolicy(), Qt::NoFocus);
    }
}

}  // namespace
