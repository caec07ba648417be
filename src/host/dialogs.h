#pragma once
// Dialog service: message boxes and the error display. Shown as QMessageBox in a window, printed
// as lines in batch mode, or recorded for tests.

#include <QString>
#include <QStringList>
#include <cstdio>
#include <vector>

namespace host {

enum class MsgIcon { Information, Warning, Error, Question };

enum class DialogMode {
    Window,  // modal QMessageBox
    Batch,   // one printed line per text line on the batch stream
    Record   // kept in memory, read back with recorded()
};

// One message as the service received it; `text` holds the lines joined by CR.
struct DialogCall {
    MsgIcon icon = MsgIcon::Information;
    QString caption;
    QString text;
};

class DialogService {
public:
    // The mode used by every later call; the default is Window when a widget application exists
    // and Batch otherwise.
    static void setMode(DialogMode mode);
    static DialogMode mode();

    // Shows `lines` joined by one carriage return, with `caption` as title and the given icon.
    static void message(const QString& caption, const QStringList& lines, MsgIcon icon);
    // Shows one text (which may already hold CR line breaks).
    static void message(const QString& caption, const QString& text, MsgIcon icon);
    // A yes/no question: true for yes. Window mode shows a box with Sí/No (No the default);
    // Record mode records it with the question icon and answers what setRecordedAnswer set (yes
    // unless told otherwise); Batch mode prints it and answers yes.
    static bool confirm(const QString& caption, const QString& text);
    static void setRecordedAnswer(bool yes);
    // The error display: `message` with the error icon.
    static void showError(const QString& caption, const QString& message);
    // Shows the error currently being handled (call inside a catch block).
    static void showCurrentError(const QString& caption);

    // Recorded calls (Record mode) and their reset.
    static std::vector<DialogCall> recorded();
    static void clearRecorded();

    // Where Batch mode prints (stdout by default). The stream is not owned.
    static void setBatchStream(std::FILE* stream);

    // Caption used when a caller has none (the host's application title).
    static void setDefaultCaption(const QString& caption);
    static QString defaultCaption();
};

// Batch-mode text of one message: "<KIND> <caption>: <line>" per line, where KIND is INFO, WARN,
// ERROR or ASK; each line ends with '\n'.
QString batchText(const DialogCall& call);

}  // namespace host
