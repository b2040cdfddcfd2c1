#include "client/app/toolkit_setup.h"

#include <QApplication>
#include <QStyleFactory>
#include <QThreadPool>

#include <clocale>

namespace
{
const char* const no_shared_memory = "QT_XCB_NO_MITSHM";
} // namespace

client__toolkit_setup::client__toolkit_setup()
{
    // A backing store in memory shared with the X server costs a round trip
    // before each paint (the server must be done with the last one) and an
    // event after it that wakes Qt's X thread: most of an idle window's
    // wake-ups, four updates a second. What changes is a few cells and
    // labels at a time, as cheap to send through the connection. Read while
    // the application connects, and taken away again so that no program
    // started from here inherits it; a choice of the user's own stands.
    shared_memory_chosen = qEnvironmentVariableIsSet(no_shared_memory);
    if (!shared_memory_chosen)
        qputenv(no_shared_memory, "1");
}

void client__toolkit_setup::application_made()
{
    if (!shared_memory_chosen)
        qunsetenv(no_shared_memory);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // The client runs nothing on Qt's shared pool; only the raster painter
    // does, splitting every fill taller than a few dozen lines (a scroll bar,
    // a pane's background) over one thread per core. Each paint then woke
    // every pool thread to fill a few pixels each: with the list changing
    // as processes come and go, hundreds of wake-ups a second. One pool
    // thread does the same fills.
    QThreadPool::globalInstance()->setMaxThreadCount(1);
    // Number parsing and case folding as in the other programs.
    std::setlocale(LC_NUMERIC, "C");
    std::setlocale(LC_CTYPE, "C.UTF-8");
}
