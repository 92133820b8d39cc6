#include "window/Unit1.h"

#include "window/app_errors.h"
#include "settings/port_settings.h"
#include "settings/settings_schema.h"
#include "window/app_icon.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QFont>

#include "device_link/Umod07.h"
#include "device_link/read_cycle.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

TForm1* Form1 = nullptr;
QString AppDir;
std::unique_ptr<TIniFile> SettingsFile;
bool ContinuousMode = false;

void Unit1Finalize() { AppDir.clear(); }

std::int64_t RoundToInt64(double value) {
    const double r = std::nearbyint(value);
    // 2^63 is exact as a double; every double below it converts safely.
    if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) {
        throw lornit::EInvalidOp();
    }
    return static_cast<std::int64_t>(r);
}

std::int32_t LowInt32(std::int64_t value) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

namespace {

const QString kCaption = QStringLiteral("Чтение интеграторов ЛОРНИТ v 1.3");
constexpr int kClientWidth = 404;
constexpr int kClientHeight = 472;
constexpr int kFontPixels = 10;
constexpr int kSmallFontPixels = 9;

using LabelMember = TLabel* TForm1::*;
using ImageMember = TImage* TForm1::*;
using PanelMember = TFlatPanel* TForm1::*;

struct PanelLayout {
    PanelMember member;
    const char* name;
    PanelMember parent;  // nullptr: the window itself
    int left, top, width, height;
};

constexpr std::array<PanelLayout, 4> kPanels = {{
    {&TForm1::FlatPanel1, "FlatPanel1", nullptr, 0, 0, 404, 471},
    {&TForm1::FlatPanel2, "FlatPanel2", &TForm1::FlatPanel1, 6, 46, 154, 356},
    {&TForm1::FlatPanel3, "FlatPanel3", &TForm1::FlatPanel1, 163, 46, 153, 356},
    {&TForm1::FlatPanel4, "FlatPanel4", &TForm1::FlatPanel1, 6, 406, 310, 61},
}};

struct TextLayout {
    LabelMember member;
    const char* name;
    PanelMember parent;
    int left, top;
    const char* caption;  // UTF-8
    int fontPixels;
};

constexpr std::array<TextLayout, 15> kTexts = {{
    {&TForm1::Label35, "Label35", &TForm1::FlatPanel1, 7, 7, "Прибор", kFontPixels},
    {&TForm1::Label36, "Label36", &TForm1::FlatPanel1, 7, 25, "Версия ПО", kFontPixels},
    {&TForm1::Label2, "Label2", &TForm1::FlatPanel1, 327, 7, "COM порт:", kSmallFontPixels},
    {&TForm1::Label52, "Label52", &TForm1::FlatPanel1, 327, 47, "Скорость", kSmallFontPixels},
    {&TForm1::Label3, "Label3", &TForm1::FlatPanel1, 326, 91, "Сет. адрес:", kSmallFontPixels},
    {&TForm1::Label85, "Label85", &TForm1::FlatPanel2, 43, 11, "Интеграторы", kFontPixels},
    {&TForm1::Label86, "Label86", &TForm1::FlatPanel3, 67, 13, "Обрыв", kFontPixels},
    {&TForm1::Label87, "Label87", &TForm1::FlatPanel3, 124, 13, "КЗ", kFontPixels},
    {&TForm1::Label51, "Label51", &TForm1::FlatPanel4, 8, 8, "Концевики", kFontPixels},
    {&TForm1::Label47, "Label47", &TForm1::FlatPanel4, 18, 34, "№1", kFontPixels},
    {&TForm1::Label48, "Label48", &TForm1::FlatPanel4, 95, 33, "№2", kFontPixels},
    {&TForm1::Label49, "Label49", &TForm1::FlatPanel4, 172, 32, "№3", kFontPixels},
    {&TForm1::Label50, "Label50", &TForm1::FlatPanel4, 250, 32, "№4", kFontPixels},
    {&TForm1::m_dev_ID, "m_dev_ID", &TForm1::FlatPanel1, 72, 7, "", kFontPixels},
    {&TForm1::m_PO_ver, "m_PO_ver", &TForm1::FlatPanel1, 72, 25, "", kFontPixels},
}};

using lornit::kChannels;
constexpr std::array<int, kChannels> kRowTop = {33,  53,  73,  94,  114, 134, 155, 175,
                                                195, 216, 236, 256, 277, 297, 317, 338};

// Channel captions of the counts panel and of the lamps panel, by channel.
constexpr std::array<LabelMember, kChannels> kCountCaptions = {
    &TForm1::Label1,  &TForm1::Label4,  &TForm1::Label5,  &TForm1::Label6,
    &TForm1::Label7,  &TForm1::Label8,  &TForm1::Label9,  &TForm1::Label10,
    &TForm1::Label11, &TForm1::Label12, &TForm1::Label13, &TForm1::Label14,
    &TForm1::Label15, &TForm1::Label16, &TForm1::Label17, &TForm1::Label18};
constexpr std::array<LabelMember, kChannels> kCounts = {
    &TForm1::Label19, &TForm1::Label20, &TForm1::Label21, &TForm1::Label22,
    &TForm1::Label23, &TForm1::Label24, &TForm1::Label25, &TForm1::Label26,
    &TForm1::Label27, &TForm1::Label28, &TForm1::Label29, &TForm1::Label30,
    &TForm1::Label31, &TForm1::Label32, &TForm1::Label33, &TForm1::Label34};
constexpr std::array<LabelMember, kChannels> kLampCaptions = {
    &TForm1::Label37, &TForm1::Label63, &TForm1::Label64, &TForm1::Label65,
    &TForm1::Label66, &TForm1::Label67, &TForm1::Label68, &TForm1::Label38,
    &TForm1::Label39, &TForm1::Label40, &TForm1::Label41, &TForm1::Label42,
    &TForm1::Label43, &TForm1::Label44, &TForm1::Label45, &TForm1::Label46};
constexpr std::array<ImageMember, lornit::kLamps> kImages = {
    &TForm1::Image1,  &TForm1::Image2,  &TForm1::Image3,  &TForm1::Image4,  &TForm1::Image5,
    &TForm1::Image6,  &TForm1::Image7,  &TForm1::Image8,  &TForm1::Image9,  &TForm1::Image10,
    &TForm1::Image11, &TForm1::Image12, &TForm1::Image13, &TForm1::Image14, &TForm1::Image15,
    &TForm1::Image16, &TForm1::Image17, &TForm1::Image18, &TForm1::Image19, &TForm1::Image20,
    &TForm1::Image21, &TForm1::Image22, &TForm1::Image23, &TForm1::Image24, &TForm1::Image25,
    &TForm1::Image26, &TForm1::Image27, &TForm1::Image28, &TForm1::Image29, &TForm1::Image30,
    &TForm1::Image31, &TForm1::Image32, &TForm1::Image33, &TForm1::Image34, &TForm1::Image35,
    &TForm1::Image36};

struct LimitLampPlace {
    int left, top;
};
constexpr std::array<LimitLampPlace, lornit::kLimitSwitches> kLimitLamps = {
    {{40, 31}, {117, 31}, {194, 30}, {272, 30}}};

// Each change handler writes one key at once. The file is opened by
// FormCreate, before any control can raise a change.
void writeSetting(const char* key, std::int32_t value) {
    if (SettingsFile) {
        SettingsFile->WriteInteger(kGlobalSection, key, value);
    }
}

QFont windowFont(int pixels) {
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixels);
    return font;
}

const QString kErrorCaption = QStringLiteral("Ошибка");
// Both texts end in five blanks, as the operators know them.
const QString kOpenFailedText = QStringLiteral("Не удалось открыть указанный COM порт.     ");
const QString kReadFailedText = QStringLiteral("Не удалось прочитать данные из прибора.     ");
const QString kContReadCaption = QStringLiteral("Непрерывно");
const QString kStopCaption = QStringLiteral("Стоп");

// Set while a read cycle has an error box open. A box runs its own event
// loop, and the timer's ticks keep running cycles inside it; with a port
// that stays unavailable each of them would stack one more box, every
// 750 ms. A cycle that finds a box open ends without its own.
bool CycleBoxOpen = false;

// Runs `show`, which opens a box, unless a cycle's box is open already.
template <class Show>
void OneCycleBox(Show&& show) {
    if (CycleBoxOpen) {
        return;
    }
    CycleBoxOpen = true;
    struct Reset {
        ~Reset() { CycleBoxOpen = false; }
    } reset;
    std::forward<Show>(show)();
}

void ShowCycleMessage(const QString& text) {
    OneCycleBox([&] { lornit::AppMessageBox(text, kErrorCaption, lornit::kMbOk | lornit::kMbIconError); });
}

}  // namespace

TForm1::TForm1(const QString& exePath, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      exePath_(exePath.isEmpty() ? QCoreApplication::applicationFilePath() : exePath) {
    setObjectName(QStringLiteral("Form1"));
    CreateComponents();
    ConnectEvents();
    FormCreate(this);
}

TForm1::~TForm1() = default;

void TForm1::CreateComponents() {
    setWindowTitle(kCaption);
    setWindowIcon(LornitIcon());
    setFixedSize(kClientWidth, kClientHeight);
    move(190, 106);
    setFont(windowFont(kFontPixels));
    QPalette pal = palette();
    pal.setColor(QPalette::Window, pal.color(QPalette::Button));
    setPalette(pal);
    setAutoFillBackground(true);

    for (const PanelLayout& item : kPanels) {
        QWidget* parentWidget = item.parent != nullptr ? static_cast<QWidget*>(this->*item.parent)
                                                       : static_cast<QWidget*>(this);
        auto* panel = new TFlatPanel(parentWidget);
        panel->setObjectName(QString::fromLatin1(item.name));
        panel->setGeometry(item.left, item.top, item.width, item.height);
        this->*item.member = panel;
    }

    auto makeLabel = [this](LabelMember member, const QString& name, QWidget* parentWidget,
                            int left, int top, const QString& caption, int fontPixels) {
        auto* label = new TLabel(parentWidget);
        label->setObjectName(name);
        if (fontPixels != kFontPixels) {
            label->setFont(windowFont(fontPixels));
        }
        label->move(left, top);
        label->setCaption(caption);
        this->*member = label;
    };
    for (const TextLayout& item : kTexts) {
        makeLabel(item.member, QString::fromLatin1(item.name), this->*item.parent, item.left,
                  item.top, QString::fromUtf8(item.caption), item.fontPixels);
    }

    auto makeImage = [this](int number, QWidget* parentWidget, int left, int top) {
        auto* image = new TImage(parentWidget);
        image->setObjectName(QStringLiteral("Image%1").arg(number));
        image->setGeometry(left, top, kLampSize, kLampSize);
        this->*kImages[static_cast<std::size_t>(number - 1)] = image;
    };
    for (int n = 1; n <= kChannels; ++n) {
        const auto i = static_cast<std::size_t>(n - 1);
        const int y = kRowTop[i];
        const QString channel = QStringLiteral("Канал %1").arg(n);
        const int countCaption = n == 1 ? 1 : n + 2;                      // 1, 4..18
        const int lampCaption = n == 1 ? 37 : n <= 7 ? n + 61 : n + 30;  // 37, 63..68, 38..46
        makeLabel(kCountCaptions[i], QStringLiteral("Label%1").arg(countCaption), FlatPanel2, 8, y,
                  channel, kFontPixels);
        makeLabel(kCounts[i], QStringLiteral("Label%1").arg(n + 18), FlatPanel2, 82, y, QString(),
                  kFontPixels);
        makeLabel(kLampCaptions[i], QStringLiteral("Label%1").arg(lampCaption), FlatPanel3, 8, y,
                  channel, kFontPixels);
        makeImage(n, FlatPanel3, 78, y - 2);
        makeImage(lornit::kFirstShortLamp - 1 + n, FlatPanel3, 124, y - 2);
    }
    for (int i = 0; i < lornit::kLimitSwitches; ++i) {
        const LimitLampPlace& item = kLimitLamps[static_cast<std::size_t>(i)];
        makeImage(lornit::kFirstLimitLamp + i, FlatPanel4, item.left, item.top);
    }

    // The edit is made first: the first control in the focus chain gets the
    // focus when the window opens.
    mxFFE_BusAddr = new TmxFlatFloatEdit(FlatPanel1);
    mxFFE_BusAddr->setObjectName(QStringLiteral("mxFFE_BusAddr"));
    mxFFE_BusAddr->setGeometry(325, 102, 73, 21);
    mxFFE_BusAddr->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    mxFFE_BusAddr->setDecimals(0);
    mxFFE_BusAddr->setMinValue(lornit::kMinBusAddress);
    mxFFE_BusAddr->setMaxValue(lornit::kMaxBusAddress);
    mxFFE_BusAddr->setText(QStringLiteral("0"));

    mxFCB_ComPort = new TmxFlatComboBox(FlatPanel1);
    mxFCB_ComPort->setObjectName(QStringLiteral("mxFCB_ComPort"));
    mxFCB_ComPort->setGeometry(325, 19, 73, 21);
    for (int n = kFirstComPort; n <= kWindowComPorts; ++n) {
        mxFCB_ComPort->addItem(QString::fromStdString(ComPortName(n)));
    }
    mxFCB_ComPort->setItemIndex(0);

    mxFCB_Speed = new TmxFlatComboBox(FlatPanel1);
    mxFCB_Speed->setObjectName(QStringLiteral("mxFCB_Speed"));
    mxFCB_Speed->setGeometry(325, 59, 73, 21);
    for (const std::int32_t speed : kLineSpeeds) {
        mxFCB_Speed->addItem(QString::number(speed));
    }
    mxFCB_Speed->setItemIndex(-1);

    mxFSB_Read = new TmxFlatSpeedButton(FlatPanel1);
    mxFSB_Read->setObjectName(QStringLiteral("mxFSB_Read"));
    mxFSB_Read->setGeometry(325, 133, 74, 21);
    mxFSB_Read->setCaption(QStringLiteral("Прочитать"));

    mxFSB_ContRead = new TmxFlatSpeedButton(FlatPanel1);
    mxFSB_ContRead->setObjectName(QStringLiteral("mxFSB_ContRead"));
    mxFSB_ContRead->setGeometry(325, 166, 74, 21);
    mxFSB_ContRead->setCaption(QStringLiteral("Непрерывно"));

    // Keyboard focus: address, port, speed, and round again.
    setTabOrder(mxFFE_BusAddr, mxFCB_ComPort);
    setTabOrder(mxFCB_ComPort, mxFCB_Speed);

    Timer1 = new TTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(750);
    Timer1->setEnabled(false);

    ImageList1 = new TImageList(kLampSize, kLampSize, this);
    ImageList1->setObjectName(QStringLiteral("ImageList1"));
    ImageList1->setBkColor(Qt::white);
    ImageList1->Add(MakeLampImage(kLampOffColor));
    ImageList1->Add(MakeLampImage(kLampOnColor));
}

void TForm1::ConnectEvents() {
    connect(mxFCB_ComPort, &TmxFlatComboBox::OnChange, this, &TForm1::mxFCB_ComPortChange);
    connect(mxFCB_Speed, &TmxFlatComboBox::OnChange, this, &TForm1::mxFCB_SpeedChange);
    connect(mxFFE_BusAddr, &TmxFlatFloatEdit::OnChange, this, &TForm1::mxFFE_BusAddrChange);
    connect(mxFSB_Read, &TmxFlatSpeedButton::OnClick, this, &TForm1::mxFSB_ReadClick);
    connect(mxFSB_ContRead, &TmxFlatSpeedButton::OnClick, this, &TForm1::mxFSB_ContReadClick);
    // Queued, so that the timer's own event has returned before the cycle
    // runs: Qt delivers no further tick of a timer while a handler of its
    // tick is still inside a nested event loop, and the ticks must go on
    // running cycles while a cycle's message box is open. A tick still
    // queued when the timer is stopped is dropped, as a stopped timer
    // ticks no more.
    connect(
        Timer1, &TTimer::OnTimer, this,
        [this](QObject* sender) {
            if (Timer1->Enabled()) {
                Timer1Timer(sender);
            }
        },
        Qt::QueuedConnection);
}

QObject* TForm1::FindComponent(const QString& name) const {
    return findChild<QObject*>(name, Qt::FindChildrenRecursively);
}

TLabel* TForm1::NumberedLabel(int n) const {
    return qobject_cast<TLabel*>(FindComponent(QStringLiteral("Label%1").arg(n)));
}

TImage* TForm1::NumberedImage(int n) const {
    return qobject_cast<TImage*>(FindComponent(QStringLiteral("Image%1").arg(n)));
}

void TForm1::ShowLampImage(TImage* lamp, int index) {
    QImage bitmap;
    ImageList1->GetBitmap(index, bitmap);
    lamp->SetBitmap(bitmap);
    lamp->repaint();
}

int TForm1::LampImageIndex(const TImage* lamp) const {
    return ImageList1->IndexOfBitmap(lamp->Bitmap());
}

void TForm1::FormCreate(QObject*) {
    lornit::GuardHandler([this] {
        AppDir = QFileInfo(exePath_).absolutePath();
        if (!AppDir.endsWith(u'/')) {
            AppDir += u'/';
        }
        lornit::SetApplicationTitle(windowTitle());

        SettingsFile = std::make_unique<TIniFile>(AppDir + QStringLiteral("settings.ini"));
        // Worked out in 64 bits: the stored number may be the lowest integer.
        const std::int64_t port = SettingsFile->ReadInteger(kGlobalSection, kComPortKey, kDefaultComPort);
        mxFCB_ComPort->setItemIndex(port >= 1 && port <= mxFCB_ComPort->count()
                                        ? static_cast<int>(port - 1)
                                        : -1);
        mxFCB_Speed->setItemIndex(SettingsFile->ReadInteger(kGlobalSection, kSpeedKey, kDefaultSpeedIndex));
        // A changed text writes BusAddr back through mxFFE_BusAddrChange,
        // which reports its own failure; start-up goes on either way.
        mxFFE_BusAddr->setValue(SettingsFile->ReadInteger(kGlobalSection, kBusAddrKey, kDefaultBusAddr));

        if (Mod07 != nullptr) {
            Mod07->SetPortMap(ReadPortMap(*SettingsFile));
        }

        ContinuousMode = false;
        // The channel lamps; the limit-switch lamps stay blank until read.
        for (int n = 1; n < lornit::kFirstLimitLamp; ++n) {
            if (auto* lamp = qobject_cast<TImage*>(FindComponent(QStringLiteral("Image%1").arg(n)))) {
                ShowLampImage(lamp, 0);
            }
        }
    });
}

void TForm1::mxFCB_ComPortChange(QObject*) {
    lornit::GuardHandler([this] { writeSetting(kComPortKey, mxFCB_ComPort->ItemIndex() + 1); });
}

void TForm1::mxFCB_SpeedChange(QObject*) {
    lornit::GuardHandler([this] { writeSetting(kSpeedKey, mxFCB_Speed->ItemIndex()); });
}

void TForm1::mxFFE_BusAddrChange(QObject*) {
    lornit::GuardHandler([this] {
        // Not limited to the range: while the operator types, 300 is written
        // as typed; the edit's range test comes when it loses the focus.
        writeSetting(kBusAddrKey, LowInt32(RoundToInt64(mxFFE_BusAddr->Value())));
    });
}

void TForm1::mxFSB_ReadClick(QObject*) {
    lornit::GuardHandler([this] { RunCycle(true); });
}

void TForm1::mxFSB_ContReadClick(QObject*) {
    lornit::GuardHandler([this] {
        // The caption names what the next click does.
        mxFSB_ContRead->setCaption(ContinuousMode ? kContReadCaption : kStopCaption);
        ContinuousMode = !ContinuousMode;
        Timer1->setEnabled(ContinuousMode);
    });
}

void TForm1::Timer1Timer(QObject*) {
    lornit::GuardHandler([this] { RunCycle(false); });
}

std::uint8_t TForm1::BusAddress() const {
    // Not limited to the address range: a value typed but not yet range-checked goes
    // out as typed, 200 as the byte 0xC8.
    return static_cast<std::uint8_t>(
        static_cast<std::uint64_t>(RoundToInt64(mxFFE_BusAddr->Value())) & 0xFFU);
}

void TForm1::RunCycle(bool single) {
    if (Mod07 == nullptr) {
        return;
    }
    Tmod07& link = *Mod07;

    // No selection (index -1) gives port 0 or rate 0, passed on unchanged.
    const std::int32_t baud = LineSpeedAt(mxFCB_Speed->ItemIndex()).value_or(0);
    const auto port = static_cast<std::uint8_t>(mxFCB_ComPort->ItemIndex() + 1);
    link.OpenPort(port, baud);
    if (link.ErrorCode != kErrOk) {
        // Continuous reading stays on: the next tick tries again.
        ShowCycleMessage(kOpenFailedText);
        return;
    }

    try {
        ReadAndShow(link, single);
    } catch (const std::exception& e) {
        // Only the address conversion throws here ("1e19" typed in the
        // edit). The port is open by now and must not outlive the cycle,
        // or the next one would inherit it.
        OneCycleBox([&] { lornit::ShowApplicationError(QString::fromUtf8(e.what())); });
        link.ClosePort();
        return;
    }

    // ErrorCode is that of the last request that ran: a failed text request
    // followed by good data requests reports nothing.
    if (single && link.ErrorCode != kErrOk) {
        ShowCycleMessage(kReadFailedText);
    }
    // Only now, with the box dismissed: ticks that ran meanwhile found the
    // port open, used it and closed it; closing again is harmless.
    link.ClosePort();
}

void TForm1::ReadAndShow(Tmod07& link, bool single) {
    // Shows what the cycle reads as it arrives: the lamps change one by one
    // while the cycle is still running.
    class Display final : public lornit::ReadingSink {
    public:
        explicit Display(TForm1& form) : form_(form) {}
        void deviceId(const QString& text) override { form_.m_dev_ID->setCaption(text); }
        void softwareVersion(const QString& text) override { form_.m_PO_ver->setCaption(text); }
        void counts(const std::array<std::uint32_t, lornit::kChannels>& values) override {
            for (int c = 1; c <= lornit::kChannels; ++c) {
                if (TLabel* label = form_.NumberedLabel(c + 18)) {
                    label->setCaption(QString::number(values[static_cast<std::size_t>(c - 1)]));
                }
            }
        }
        void lamp(int number, bool on) override { form_.SetLamp(number, on); }

    private:
        TForm1& form_;
    } display(*this);
    lornit::RunReadRequests(link, single ? lornit::CycleKind::Single : lornit::CycleKind::Continuous,
                            [this] { return BusAddress(); }, display);
}

void TForm1::SetLamp(int number, bool on) {
    // Repainted even when unchanged: the lamps visibly sweep through on
    // every cycle.
    if (TImage* lamp = NumberedImage(number)) {
        ShowLampImage(lamp, on ? 1 : 0);
    }
}
