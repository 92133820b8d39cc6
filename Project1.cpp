// Program entry of the integrator reader: the link object comes first, then
// the application and its one window; at the end the window module lets go
// of its state, the link object is freed, and only then is the window
// destroyed.
// Project1: the name of the program this replaces, kept so that its engineers and its documentation find it.
#include "window/Unit1.h"
#include "window/app_icon.h"

#include <QApplication>

#include "device_link/Umod07.h"

int main(int argc, char* argv[]) {
    Umod07Initialize();

    int exitCode = 0;
    {
        QApplication application(argc, argv);
        QApplication::setWindowIcon(LornitIcon());

        Form1 = new TForm1();
        Form1->show();
        exitCode = QApplication::exec();

        Unit1Finalize();
        Umod07Finalize();
        delete Form1;
        Form1 = nullptr;
    }
    return exitCode;
}
