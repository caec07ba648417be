// Dialog service: one place where every message box and error display of host and plug-in goes.

#include "host/dialogs.h"

#include "rtl/errors.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <atomic>
#include <mutex>

namespace host {

namespace {
// Routes each message to a modal box, a printed stream or an in-memory list, according to the
// current mode. The settings and the recorded list live in one shared state, and the accessors
// each take its lock for themselves. That lock is not recursive, so mode() and defaultCaption()
// must be called before a function locks it, as message() does. Questions reuse message() outside
// Window mode and derive their answer from the mode.
struct State {
    std::mutex lock;  // messages may come from a worker thread's error path in batch mode
    bool modeSet = false;
    DialogMode mode = DialogMode::Batch;
    std::vector<DialogCall> recorded;
    std::FILE* batch = nullptr;
    QString defaultCaption;
};

State& state()
{
    // Built on first use, so calls made during static initialization elsewhere still find a
    // constructed state.
    static State s;
    return s;
}

QMessageBox::Icon boxIcon(MsgIcon icon)
{
    switch (icon) {
    case MsgIcon::Information:
        return QMessageBox::Information;
    case MsgIcon::Warning:
        return QMessageBox::Warning;
    case MsgIcon::Error:
        return QMessageBox::Critical;
    case MsgIcon::Question:
        return QMessageBox::Question;
    }
    return QMessageBox::NoIcon;
}

const char* kindName(MsgIcon icon)
{
    switch (icon) {
    case MsgIcon::Information:
        return "INFO";
    case MsgIcon::Warning:
        return "WARN";
    case MsgIcon::Error:
        return "ERROR";
    case MsgIcon::Question:
        return "ASK";
    }
    return "INFO";
}
}  // namespace

void DialogService::setMode(DialogMode mode)
{
    std::lock_guard<std::mutex> g(state().lock);
    state().mode = mode;
    state().modeSet = true;
}

DialogMode DialogService::mode()
{
    std::lock_guard<std::mutex> g(state().lock);
    if (state().modeSet)
        return state().mode;
    // Until setMode() is called this is worked out on every call, so creating a QApplication later
    // switches the answer from Batch to Window. A plain QCoreApplication, or none, gives Batch.
    return qobject_cast<QApplication*>(QCoreApplication::instance()) ? DialogMode::Window : DialogMode::Batch;
}

void DialogService::message(const QString& caption, const QStringList& lines, MsgIcon icon)
{
    message(caption, lines.join(QChar(u'\r')), icon);
}

namespace {
// Atomic because confirm() reads it without taking the state's lock.
std::atomic<bool> g_recordedAnswer{true};
}  // namespace

void DialogService::setRecordedAnswer(bool yes)
{
    g_recordedAnswer = yes;
}

bool DialogService::confirm(const QString& caption, const QString& text)
{
    if (mode() != DialogMode::Window) {
        message(caption, text, MsgIcon::Question);
        // Batch answers yes regardless of the recorded answer, which counts in Record mode only.
        return mode() == DialogMode::Batch || g_recordedAnswer;
    }
    QString shown = text;
    shown.replace(QChar(u'\r'), QChar(u'\n'));
    QMessageBox box(QMessageBox::Question, caption.isEmpty() ? defaultCaption() : caption, shown, QMessageBox::NoButton,
                    QApplication::activeWindow());
    QPushButton* yes = box.addButton(QStringLiteral("Sí"), QMessageBox::YesRole);
    QPushButton* no = box.addButton(QStringLiteral("No"), QMessageBox::NoRole);
    // Enter pressed without thinking must not confirm, so No has the focus.
    box.setDefaultButton(no);
    box.exec();
    // Only a click on Sí counts as yes; closing the box any other way gives false.
    return box.clickedButton() == yes;
}

void DialogService::message(const QString& caption, const QString& text, MsgIcon icon)
{
    // The caption is resolved before any lock is taken, because defaultCaption() locks the same
    // mutex.
    DialogCall call{icon, caption.isEmpty() ? defaultCaption() : caption, text};
    switch (mode()) {
    case DialogMode::Record: {
        std::lock_guard<std::mutex> g(state().lock);
        state().recorded.push_back(call);
        return;
    }
    case DialogMode::Batch: {
        // Held through the write and the flush, so that messages from several threads do not mix
        // their lines.
        std::lock_guard<std::mutex> g(state().lock);
        std::FILE* out = state().batch ? state().batch : stdout;
        const QByteArray bytes = batchText(call).toUtf8();
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), out);
        std::fflush(out);
        return;
    }
    case DialogMode::Window: {
        // Widgets live on the user-interface thread: a message from another thread is shown
        // there, and the caller waits for it as it would for a box of its own.
        QCoreApplication* app = QCoreApplication::instance();
        // The thread test is essential: a blocking queued call made from the application's own
        // thread would deadlock. That thread must also be processing events, or the caller waits
        // forever.
        if (app && QThread::currentThread() != app->thread()) {
            QMetaObject::invokeMethod(
                app, [caption, text, icon] { DialogService::message(caption, text, icon); },
                Qt::BlockingQueuedConnection);
            return;
        }
        // A message box shows line breaks as LF; the CR joins are kept in the recorded text only.
        QString shown = text;
        shown.replace(QChar(u'\r'), QChar(u'\n'));
        QMessageBox box(boxIcon(icon), call.caption, shown, QMessageBox::Ok, QApplication::activeWindow());
        // No state lock is held here, since the box runs a nested event loop whose handlers may
        // call this service again.
        box.exec();
        return;
    }
    }
}

void DialogService::showError(const QString& caption, const QString& message)
{
    DialogService::message(caption, message, MsgIcon::Error);
}

void DialogService::showCurrentError(const QString& caption)
{
    showError(caption, rtl::currentErrorMessage());
}

std::vector<DialogCall> DialogService::recorded()
{
    std::lock_guard<std::mutex> g(state().lock);
    // The copy is made under the lock, so the caller can walk it while other threads keep
    // recording.
    return state().recorded;
}

void DialogService::clearRecorded()
{
    std::lock_guard<std::mutex> g(state().lock);
    state().recorded.clear();
}

void DialogService::setBatchStream(std::FILE* stream)
{
    // The stream must stay open while it is set; nullptr returns to stdout.
    std::lock_guard<std::mutex> g(state().lock);
    state().batch = stream;
}

void DialogService::setDefaultCaption(const QString& caption)
{
    std::lock_guard<std::mutex> g(state().lock);
    state().defaultCaption = caption;
}

QString DialogService::defaultCaption()
{
    std::lock_guard<std::mutex> g(state().lock);
    if (!state().defaultCaption.isEmpty())
        return state().defaultCaption;
    // The application name stands in only while no default caption is set; without an application
    // the caption is empty.
    return QCoreApplication::instance() ? QCoreApplication::applicationName() : QString();
}

QString batchText(const DialogCall& call)
{
    QString text = call.text;
    // CRLF is reduced before the lone LF; otherwise each CRLF would become two CRs and print an
    // extra empty line.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\r"));
    text.replace(QChar(u'\n'), QChar(u'\r'));
    QString out;
    const QString prefix = QString::fromLatin1(kindName(call.icon)) + u' ' + call.caption + QStringLiteral(": ");
    // Each line repeats the prefix: an error captioned "Carga" with text "a\r\nb" gives "ERROR
    // Carga: a" and "ERROR Carga: b". An empty text still gives one line, holding just the prefix.
    for (const QString& line : text.split(QChar(u'\r')))
        out += prefix + line + u'\n';
    return out;
}

}  // namespace host
