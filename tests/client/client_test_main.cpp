// The main of every client test program: one QApplication for the whole run,
// the Fusion style and the C number format, as the client itself sets them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QString>
#include <QStyleFactory>

#include <clocale>
#include <cstdio>
#include <cstdlib>

namespace
{
QtMessageHandler default_handler = nullptr;

// The offscreen platform has no window opacity and says so on every change;
// the fading forms change it on every step.
void quiet_handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // Nor does it raise windows or pass size hints to a window manager.
    if (message.startsWith(QLatin1String("This plugin does not support setting window opacity")) ||
        message.startsWith(QLatin1String("This plugin does not support raise()")) ||
        message.startsWith(QLatin1String("This plugin does not support propagateSizeHints()")))
        return;
    if (default_handler)
        default_handler(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}
} // namespace

int main(int argc, char** argv)
{
    default_handler = qInstallMessageHandler(quiet_handler);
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
