// The main window of the integrator reader and its module state.
// Unit1, TForm1: the names of the program this replaces, kept so that its engineers and its documentation find them.
#pragma once

#include "settings/ini_file.h"
#include "window/flat_controls.h"
#include "window/lamps.h"
#include "window/std_controls.h"

#include <QString>
#include <QWidget>

#include "device_link/Umod07.h"

#include <cstdint>
#include <memory>

class TForm1 : public QWidget {
    Q_OBJECT
public:
    // `exePath` is the full path of the program file; settings.ini is looked
    // for beside it. Empty means the running program. The window is built
    // and FormCreate has run when the constructor returns.
    explicit TForm1(const QString& exePath = {}, QWidget* parent = nullptr);
    ~TForm1() override;
    TForm1(const TForm1&) = delete;
    TForm1& operator=(const TForm1&) = delete;

    // Components, all owned by the window; each also carries its name as
    // its Qt object name.
    TFlatPanel *FlatPanel1{}, *FlatPanel2{}, *FlatPanel3{}, *FlatPanel4{};
    TLabel *Label1{}, *Label2{}, *Label3{}, *Label4{}, *Label5{}, *Label6{};
    TLabel *Label7{}, *Label8{}, *Label9{}, *Label10{}, *Label11{}, *Label12{};
    TLabel *Label13{}, *Label14{}, *Label15{}, *Label16{}, *Label17{}, *Label18{};
    TLabel *Label19{}, *Label20{}, *Label21{}, *Label22{}, *Label23{}, *Label24{};
    TLabel *Label25{}, *Label26{}, *Label27{}, *Label28{}, *Label29{}, *Label30{};
    TLabel *Label31{}, *Label32{}, *Label33{}, *Label34{}, *Label35{}, *Label36{};
    TLabel *Label37{}, *Label38{}, *Label39{}, *Label40{}, *Label41{}, *Label42{};
    TLabel *Label43{}, *Label44{}, *Label45{}, *Label46{}, *Label47{}, *Label48{};
    TLabel *Label49{}, *Label50{}, *Label51{}, *Label52{}, *Label63{}, *Label64{};
    TLabel *Label65{}, *Label66{}, *Label67{}, *Label68{}, *Label85{}, *Label86{};
    TLabel *Label87{};
    TLabel *m_dev_ID{}, *m_PO_ver{};
    TImage *Image1{}, *Image2{}, *Image3{}, *Image4{}, *Image5{}, *Image6{};
    TImage *Image7{}, *Image8{}, *Image9{}, *Image10{}, *Image11{}, *Image12{};
    TImage *Image13{}, *Image14{}, *Image15{}, *Image16{}, *Image17{}, *Image18{};
    TImage *Image19{}, *Image20{}, *Image21{}, *Image22{}, *Image23{}, *Image24{};
    TImage *Image25{}, *Image26{}, *Image27{}, *Image28{}, *Image29{}, *Image30{};
    TImage *Image31{}, *Image32{}, *Image33{}, *Image34{}, *Image35{}, *Image36{};
    TmxFlatComboBox *mxFCB_ComPort{}, *mxFCB_Speed{};
    TmxFlatFloatEdit* mxFFE_BusAddr{};
    TmxFlatSpeedButton *mxFSB_Read{}, *mxFSB_ContRead{};
    TTimer* Timer1{};
    TImageList* ImageList1{};

    // The component owned under `name`, or nullptr.
    QObject* FindComponent(const QString& name) const;
    // "Label" + n and "Image" + n, n in decimal without leading zeros.
    TLabel* NumberedLabel(int n) const;
    TImage* NumberedImage(int n) const;

    // Shows image `index` of ImageList1 in `lamp` and repaints the lamp at
    // once, before returning.
    void ShowLampImage(TImage* lamp, int index);
    // The ImageList1 image that `lamp` shows, or -1 (no picture or another).
    int LampImageIndex(const TImage* lamp) const;

    // Event handlers. Each runs its body through lornit::GuardHandler.
    void FormCreate(QObject* Sender);
    void mxFCB_ComPortChange(QObject* Sender);
    void mxFCB_SpeedChange(QObject* Sender);
    void mxFFE_BusAddrChange(QObject* Sender);
    void mxFSB_ReadClick(QObject* Sender);
    void mxFSB_ContReadClick(QObject* Sender);
    void Timer1Timer(QObject* Sender);

private:
    void CreateComponents();
    void ConnectEvents();

    // One read cycle, from OpenPort to ClosePort: the single read (`single`)
    // or one continuous cycle.
    void RunCycle(bool single);
    // The requests after OpenPort, shown as they arrive; the outcome is
    // left in link.ErrorCode.
    void ReadAndShow(Tmod07& link, bool single);
    // The address edit's value as the bus takes it: its low 8 bits.
    std::uint8_t BusAddress() const;
    void SetLamp(int number, bool on);

    QString exePath_;
};

// Module state.
extern TForm1* Form1;                         // the main window
extern QString AppDir;                        // program directory, trailing '/'
extern std::unique_ptr<TIniFile> SettingsFile;  // settings.ini beside the program
extern bool ContinuousMode;                   // continuous reading is running

// Module end: empties AppDir.
void Unit1Finalize();

// The address edit's value as the settings file and the bus take it: the
// nearest integer, a half going to the even neighbour. Throws
// lornit::EInvalidOp when that integer does not fit in 64 bits.
std::int64_t RoundToInt64(double value);
// The low 32 bits of `value` as a signed number.
std::int32_t LowInt32(std::int64_t value);
