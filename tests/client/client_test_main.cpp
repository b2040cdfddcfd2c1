// The main of every client test program: one QApplication for the whole run,
// the Fusion style and the C number format, as the client itself sets them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QStyleFactory>

#include <clocale>
#include <cstdlib>

int main(int argc, char** argv)
{
    // CTest sets the platform for the runs; test discovery and hand runs get the
    // offscreen platform too unless a display was asked for explicitly.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QApplication::setQuitOnLastWindowClosed(false);
    std::setlocale(LC_NUMERIC, "C");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
