#ifndef KTESTMAIN_H
#define KTESTMAIN_H

#include <QCoreApplication>
#include <QtTest>

// The main thread's event dispatcher of a test, chosen before its application object is made:
// PELORA_EVENT_LOOP=epoll installs the epoll dispatcher (what pelora-host runs), anything else
// leaves Qt's default. Returns whether the epoll one was installed.
bool installTestEventDispatcher();

// QTEST_GUILESS_MAIN with the dispatcher chosen by installTestEventDispatcher(), so that one
// test program runs its cases on either dispatcher.
#define PELORA_TEST_GUILESS_MAIN(TestObject)                                                       \
    int main(int argc, char* argv[])                                                               \
    {                                                                                              \
        installTestEventDispatcher();                                                              \
        QCoreApplication app(argc, argv);                                                          \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                   \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }

#endif // KTESTMAIN_H
