// Dialog service and handler wrapper.

#include "host/baseform.h"
#include "host/components.h"
#include "host/handler.h"
#include "qtapp.h"
#include "rtl/errors.h"

#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <thread>

namespace {

class Dialogs : public HostTest {};

TEST_F(Dialogs, LinesAreJoinedByCarriageReturnWithCaptionAndIcon)
{
    host::DialogService::message("Interfaz Varensa", QStringList{"Proceso terminado", "10 de 12"},
                                 host::MsgIcon::Information);
    const auto calls = host::DialogService::recorded();
    ASSERT_EQ(calls.size(), 1u);
    // The recorded text keeps the carriage return between the lines, unlike the window, which
    // shows a line feed.
    EXPECT_EQ(calls[0].text, "Proceso terminado\r10 de 12");
    EXPECT_EQ(calls[0].caption, "Interfaz Varensa");
    EXPECT_EQ(calls[0].icon, host::MsgIcon::Information);
}

TEST_F(Dialogs, BatchModePrintsOneLinePerTextLine)
{
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    // The stream and mode belong to the service, not to this test, so both are put back below; the
    // stream is released before fclose() so that the service does not keep a closed file.
    host::DialogService::setBatchStream(out);
    host::DialogService::setMode(host::DialogMode::Batch);
    host::DialogService::message("Cap", QStringList{"uno", "dos"}, host::MsgIcon::Information);
    host::DialogService::showError("Cap", "falló");
    host::DialogService::setBatchStream(nullptr);
    host::DialogService::setMode(host::DialogMode::Record);
    // C requires a repositioning between writing and reading the same stream; this also flushes
    // what was written and goes back to the start.
    std::rewind(out);
    char buffer[256] = {};
    const size_t n = std::fread(buffer, 1, sizeof buffer - 1, out);
    std::fclose(out);
    // Caption and severity are repeated on each line, so the two-line message gives two INFO
    // lines. Batch messages are printed only: the record stays empty.
    EXPECT_EQ(QString::fromUtf8(buffer, static_cast<qsizetype>(n)), "INFO Cap: uno\nINFO Cap: dos\nERROR Cap: falló\n");
    EXPECT_TRUE(host::DialogService::recorded().empty());
}

TEST_F(Dialogs, WindowModeShowsAnotherThreadsMessageOnTheInterfaceThread)
{
    host::DialogService::setMode(host::DialogMode::Window);
    QString shownText;
    QString shownCaption;
    bool onInterfaceThread = false;
    // Lives on the interface thread and fires from its event loop, including the loop a modal box
    // runs, so it can find and close the box while message() is still waiting.
    QTimer closer;  // answers the box the way a user would
    closer.setInterval(20);
    QObject::connect(&closer, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box && box->isVisible()) {
                shownText = box->text();
                shownCaption = box->windowTitle();
                onInterfaceThread = box->thread() == testApp().thread();
                box->accept();
            }
        }
    });
    closer.start();
    // Atomic because the worker sets it while this thread polls it.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        host::DialogService::message("Interfaz Varensa", QStringList{"uno", "dos"}, host::MsgIcon::Information);
        done = true;
    });
    QElapsedTimer waited;
    waited.start();
    // This thread has to keep handling events: the box is shown here, so joining the worker at
    // once would leave each thread waiting for the other. The limit of 20 seconds ends the polling
    // if no box is ever answered.
    while (!done && waited.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    worker.join();
    host::DialogService::setMode(host::DialogMode::Record);
    EXPECT_TRUE(done);
    EXPECT_TRUE(onInterfaceThread);
    EXPECT_EQ(shownCaption, "Interfaz Varensa");
    EXPECT_EQ(shownText, "uno\ndos");
}

TEST_F(Dialogs, GuardCatchesEveryKindOfErrorAndShowsIt)
{
    struct Case {
        const char* name;
        std::function<void()> raise;
        QString message;
    };
    for (const Case& c : {Case{"runtime error", [] { throw rtl::EConvertError("'x' no es una fecha válida"); },
                               "'x' no es una fecha válida"},
                          Case{"standard exception", [] { throw std::runtime_error("disco lleno"); }, "disco lleno"}}) {
        // Cleared for each case, so the count of 1 below speaks of this error alone.
        host::DialogService::clearRecorded();
        EXPECT_FALSE(host::guard("Forma", c.raise)) << c.name;
        const auto calls = host::DialogService::recorded();
        ASSERT_EQ(calls.size(), 1u) << c.name;
        EXPECT_EQ(calls[0].icon, host::MsgIcon::Error) << c.name;
        EXPECT_EQ(calls[0].caption, "Forma") << c.name;
        EXPECT_EQ(calls[0].text, c.message) << c.name;
    }
    host::DialogService::clearRecorded();
    // An int is no std::exception and carries no message, so only the false result and the single
    // dialog are checked.
    EXPECT_FALSE(host::guard("Forma", [] { throw 42; }));
    EXPECT_EQ(host::DialogService::recorded().size(), 1u);
    EXPECT_TRUE(host::guard("Forma", [] {}));
    // Still the one dialog from the thrown 42: a body that succeeds returns true and shows
    // nothing.
    EXPECT_EQ(host::DialogService::recorded().size(), 1u);
}

TEST_F(Dialogs, ConnectedHandlerErrorsStopAtTheWrapperWithTheFormTitle)
{
    host::TFrmFormaProcesos form;
    form.NotasOrvalo->setTituloForma("Interfaz Varensa");
    // Placed inside the form because connectHandler() is handed only the button, yet the error's
    // caption must be the title of the form around it.
    auto* button = new QPushButton(form.PnlForma);
    bool after = false;
    host::connectHandler(button, &QPushButton::clicked, button, [&] {
        throw rtl::Exception("Por favor seleccione la fecha de proceso");
        after = true;
    });
    button->click();  // returns normally: the exception never reaches the event loop
    EXPECT_FALSE(after);
    const auto calls = host::DialogService::recorded();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].caption, "Interfaz Varensa");
    EXPECT_EQ(calls[0].text, "Por favor seleccione la fecha de proceso");
}

}  // namespace
