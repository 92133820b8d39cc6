// The general error handling that every window handler runs its body in.
#include "tests/support/window_fixture.h"

#include <stdexcept>

namespace {

using lornit::test::BoxRecorder;

TEST(GeneralErrorHandling, ShowsWhatAHandlerThrowsAndGoesOn) {
    // While the recorder lives, every box GuardHandler raises is recorded instead of shown; its
    // destructor puts the earlier hook back.
    BoxRecorder boxes;
    // This title becomes the caption of each error box checked below.
    lornit::SetApplicationTitle(QStringLiteral("Чтение интеграторов ЛОРНИТ v 1.3"));
    bool after = false;
    lornit::GuardHandler([] { throw std::runtime_error("Unable to write to /x/settings.ini."); });
    // A thrown value that is not a std::exception still gets a box, with the text "Unknown error".
    lornit::GuardHandler([] { throw 42; });
    // This handler runs only if the two throwing handlers before it returned normally.
    lornit::GuardHandler([&] { after = true; });
    EXPECT_TRUE(after);
    ASSERT_EQ(boxes.boxes.size(), 2U);
    EXPECT_EQ(boxes.boxes[0].text, "Unable to write to /x/settings.ini.");
    EXPECT_EQ(boxes.boxes[1].text, "Unknown error");
    for (const auto& box : boxes.boxes) {
        EXPECT_EQ(box.caption, QStringLiteral("Чтение интеграторов ЛОРНИТ v 1.3"));
        EXPECT_EQ(box.flags, lornit::kMbOk | lornit::kMbIconError);
    }
}

// A box runs its own event loop; timers keep running while it is open.
TEST(GeneralErrorHandling, AHookCanRunANestedEventLoopWhileTheBoxIsOpen) {
    int ticks = 0;
    QTimer timer;
    timer.setInterval(0);
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    // The earlier hook is kept so it can be put back at the end.
    const auto previous = lornit::SetMessageBoxHook([&](const QString&, const QString&, unsigned) {
        QEventLoop loop;
        // With a zero interval the timer fires on each loop pass; the loop quits once three ticks
        // are counted.
        QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
            if (ticks >= 3) loop.quit();
        });
        timer.start();
        loop.exec();
        timer.stop();
        return lornit::kIdOk;
    });
    EXPECT_EQ(lornit::AppMessageBox("x", "Ошибка", lornit::kMbIconError), lornit::kIdOk);
    // These ticks arrived while AppMessageBox was still waiting on the hook.
    EXPECT_GE(ticks, 3);
    lornit::SetMessageBoxHook(previous);
}

}  // namespace
