// The batch run of the process form: what a user types, ticks and presses, driven from the host
// shell's batch mode, with the progress and the answer printed.

#include "process/unmixtal.h"

#include "host/components.h"
#include "host/handler.h"
#include "process/radiogroup.h"
#include "progress/gauge.h"

#include <QCheckBox>
#include <algorithm>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <unistd.h>

namespace process {

namespace {

void printLine(const QString& text)
{
    // The text goes out as UTF-8 whatever the locale, and the flush lets a program reading through
    // a pipe see each line when it is printed, not when the buffer fills.
    const QByteArray b = (text + u'\n').toUtf8();
    std::fwrite(b.constData(), 1, static_cast<size_t>(b.size()), stdout);
    std::fflush(stdout);
}

// An absent parameter arrives as the empty text and so counts as false, as does any word outside
// this list; " SI " counts as true after the trim and lower-casing.
bool isTrue(const QString& v)
{
    const QString t = v.trimmed().toLower();
    return t == QLatin1String("1") || t == QLatin1String("true") || t == QLatin1String("si")
           || t == QStringLiteral("sí") || t == QLatin1String("yes");
}

}  // namespace

// RunNotStarted covers a wrong form, a bad kind, a failed query or export and an accept that
// failed before its run; RunEndedWithErrors covers a refused reversal and a run that started but
// did not finish well.
host::ExitCode runBatch(QWidget* widget, const QMap<QString, QString>& params)
{
    auto* form = qobject_cast<TFrmNmIxtal*>(widget);
    if (!form) {
        printLine(QStringLiteral("ERROR La forma cargada no es la del proceso de interfaz"));
        return host::ExitCode::RunNotStarted;
    }
    // The key's presence alone selects a reversal, which returns before kind, date, note or export
    // are looked at.
    if (params.contains(QStringLiteral("reverse"))) {
        const QString numero = params.value(QStringLiteral("reverse")).trimmed().toUpper();
        printLine(QStringLiteral("Reversión del comprobante %1").arg(numero));
        // Keeps two failures apart: a guard that reports failure means not started, while a
        // Reversar that returns false means it ended with errors.
        bool tomada = false;
        if (!host::guardFor(form, [&] { tomada = form->Reversar(numero, params.value(QStringLiteral("reason"))); }))
            return host::ExitCode::RunNotStarted;
        printLine(QStringLiteral("Resultado: %1").arg(form->LblResultado->text()));
        return tomada ? host::ExitCode::Done : host::ExitCode::RunEndedWithErrors;
    }
    // The default applies only when the key is absent; a kind given as empty text fails the check
    // below.
    const QString kind = params.value(QStringLiteral("kind"), QStringLiteral("contable")).trimmed().toLower();
    if (kind != QLatin1String("contable") && kind != QLatin1String("factura")) {
        printLine(QStringLiteral("ERROR Tipo de interfaz no válido: %1 (contable o factura)").arg(kind));
        return host::ExitCode::RunNotStarted;
    }
    form->EdtFecha->setText(params.value(QStringLiteral("date")));
    // The accept handler reads this index: 0 sends a voucher and demands a note that is not blank,
    // 1 sends an invoice without the note.
    form->rdgProceso->setItemIndex(kind == QLatin1String("contable") ? 0 : 1);
    form->EdtZnote->setText(params.value(QStringLiteral("note")));
    form->chkGenXML->setChecked(isTrue(params.value(QStringLiteral("xml"))));
    printLine(QStringLiteral("Fecha de proceso: %1").arg(form->EdtFecha->text()));

    // The query must come before the accept, whose handler refuses a closed or empty dataset.
    if (!host::guardFor(form, [form] { form->OsDBQbe1->executeQuery(); }))
        return host::ExitCode::RunNotStarted;
    printLine(QStringLiteral("Consulta: %1 - %2").arg(form->grbGrilla->title(), form->PnlEstado->text()));
    // Export only: the rows and totals go to the file, nothing is posted.
    const QString exportar = params.value(QStringLiteral("export"));
    if (!exportar.isEmpty()) {
        if (!host::guardFor(form, [form, exportar] { form->ExportarCsv(exportar); }))
            return host::ExitCode::RunNotStarted;
        printLine(QStringLiteral("Movimientos exportados a %1").arg(exportar));
        return host::ExitCode::Done;
    }

    // The form shows the server's record from the start of the run and then every 10 seconds;
    // the batch run shows it too: a bar redrawn in place on a terminal, otherwise one line every
    // few seconds when the figures changed.
    const bool terminal = isatty(STDOUT_FILENO) != 0;
    // The callback below holds these locals by reference, so it must be detached from the form
    // before this function returns.
    QString ultimo;
    QElapsedTimer desdeUltimo;
    bool barraAbierta = false;
    // The form's wait calls this once at its start and then about every 20 ms, so unchanged
    // figures must return without printing.
    auto informar = [form, &ultimo, &desdeUltimo, &barraAbierta, terminal] {
        const QString etapa = form->LblDesProc->text();
        const QString now = form->LblItemActual->text() + QStringLiteral(" | ") + form->LblEllapsed->text()
                            + QStringLiteral(" | ") + form->LblNomEmpl->text()
                            + (etapa.isEmpty() ? QString() : QStringLiteral(" | ") + etapa);
        if (now == ultimo)
            return;
        if (terminal) {
            // The inner max keeps the clamp's upper bound from falling below 0, since std::clamp
            // needs ordered bounds.
            const int max = form->GgePorProc->MaxValue(),
                      val = std::clamp(form->GgePorProc->Progress(), 0, std::max(0, form->GgePorProc->MaxValue()));
            // With a maximum of 200 and a progress of 50, 50 * 30 / 200 gives 7 filled cells and
            // the text shows 25 %. The 64-bit product keeps large counts from overflowing; a
            // maximum of 0 draws an empty bar and no percentage.
            const int ancho = 30, lleno = max > 0 ? int(qint64(val) * ancho / max) : 0;
            const QString barra =
                QStringLiteral("\r[%1%2] %3 %4")
                    .arg(QString(lleno, u'#'), QString(ancho - lleno, u'.'))
                    .arg(max > 0 ? QStringLiteral("%1 %").arg(qint64(val) * 100 / max, 3) : QStringLiteral("  - %"),
                         now.left(100));
            // The carriage return at the front redraws over the same row, and the escape sequence
            // erases what a longer earlier text left at its end.
            const QByteArray b = (barra + QStringLiteral("\x1b[K")).toUtf8();
            std::fwrite(b.constData(), 1, static_cast<size_t>(b.size()), stdout);
            std::fflush(stdout);
            barraAbierta = true;
            ultimo = now;
            return;
        }
        // The timer is invalid until the first line, which is therefore printed at once. A change
        // that comes within 3 seconds is not stored in ultimo, so a later tick still sees it as
        // new.
        if (desdeUltimo.isValid() && desdeUltimo.elapsed() < 3000)
            return;
        desdeUltimo.start();
        ultimo = now;
        printLine(QStringLiteral("Progreso: ") + now);
    };
    form->onRunStarted = nullptr;
    form->onRunWait = informar;
    // This call returns only when the run is over: the handler waits in a nested event loop, and
    // the progress is printed from inside it.
    const bool ok = host::guardFor(form, [form] { form->BitBtnAceptaClick(form->BitBtnAcepta); });
    form->onRunStarted = nullptr;
    form->onRunWait = nullptr;
    // The bar leaves the cursor on its own row; an empty line ends it before the results are
    // printed.
    if (barraAbierta)
        printLine(QString());
    // The handler enables the error button in its clean-up after the thread has started. A failure
    // with that button still disabled and no saved response therefore comes from the checks and
    // calls before the run.
    if (!ok && form->lastResponseFile().isEmpty() && !form->BitBtnErrores->isEnabled())
        return host::ExitCode::RunNotStarted;
    if (!form->LblResultado->text().isEmpty())
        printLine(QStringLiteral("Resultado: %1").arg(form->LblResultado->text()));
    // The form clears this path at the start of a run and sets it only for an answer without
    // error. A failed run can return normally from the handler, so the path, not ok, tells the two
    // apart; ok is false here when something failed after the saving.
    if (!form->lastResponseFile().isEmpty()) {
        printLine(QStringLiteral("Respuesta guardada en %1").arg(form->lastResponseFile()));
        // The head of the formatted answer; the whole of it is in the file.
        const QStringList lines = form->rceResponse->toPlainText().split(u'\n');
        constexpr int kShown = 30;
        printLine(QStringLiteral("Respuesta del servicio:"));
        printLine(lines.mid(0, kShown).join(u'\n'));
        const qint64 total = form->lastResponseLines();
        const qint64 shown = std::min<qint64>(kShown, lines.size());
        if (total > shown)
            printLine(QStringLiteral("... (%1 líneas más en el archivo)").arg(total - shown));
        return ok ? host::ExitCode::Done : host::ExitCode::RunEndedWithErrors;
    }
    // The run ended with errors: the error report goes to a PDF file next to the responses.
    host::guardFor(form, [form] { form->BitBtnErroresClick(form->BitBtnErrores); });
    // The result is the same whether or not the report could be written.
    return host::ExitCode::RunEndedWithErrors;
}

}  // namespace process
