// The form's run: the checks before it, the worker thread's start and the wait for its end,
// the progress polling, the cancel and close requests during it, and the report of its outcome.

#include "process/unmixtal.h"

#include "data/clientdataset.h"
#include "host/components.h"
#include "host/dialogs.h"
#include "host/session.h"
#include "library/log/gnlog.h"
#include "library/utils/gnutils.h"
#include "process/dnmixtal.h"
#include "process/radiogroup.h"
#include "process/receipt.h"
#include "process/thliquidador.h"
#include "process/xmlformat.h"
#include "progress/estproc.h"
#include "progress/gauge.h"
#include "rpc/connection.h"
#include "rpc/httpclient.h"
#include "rpc/requests.h"
#include "rtl/errors.h"
#include "rtl/paths.h"
#include "rtl/spool.h"
#include "rtl/text.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTextEdit>
#include <QTimer>
#include <algorithm>
#include <future>
#include <memory>

namespace process {

using rtl::Variant;

bool TFrmNmIxtal::threadRunning() const
{
    return m_thread && m_thread->isRunning();
}

void TFrmNmIxtal::waitForThread(TThLiquidador& thread)
{
    // The wait sleeps in an event loop that the thread's end wakes; handlers and timers of the
    // form run meanwhile.
    if (onRunWait)
        onRunWait();  // at least once, however soon the thread ends
    QEventLoop loop;
    QObject::connect(&thread, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    QTimer tick;
    if (onRunWait) {
        tick.setInterval(20);
        QObject::connect(&tick, &QTimer::timeout, &loop, [this] {
            if (onRunWait)
                onRunWait();
        });
        tick.start();
    }
    // The status bar's gauge follows the progress page's counts.
    QTimer follow;
    follow.setInterval(250);
    QObject::connect(&follow, &QTimer::timeout, &loop, [this] { seguirProgreso(); });
    follow.start();
    while (!thread.isFinished())
        loop.exec();
    seguirProgreso();
}

void TFrmNmIxtal::seguirProgreso()
{
    const int max = GgePorProc->MaxValue();
    PrbProceso->setRange(0, std::max(1, max));
    PrbProceso->setValue(max > 0 ? std::clamp(GgePorProc->Progress(), 0, max) : 1);
}

void TFrmNmIxtal::BitBtnAceptaClick(QObject*)
{
    if (m_thread)
        return;  // a run is already waiting further up this thread's stack
    const QString carpeta = carpetaRespuestas(gStCodiUsua);
    data::SClientDataSet* cds = entries().CdsNmIxtal;
    const QString sentencia = rtl::joinLinesCrLf(cds->sql());
    const int indice = rdgProceso->ItemIndex();
    if (indice == 0 && rtl::trim(EdtZnote->text()).isEmpty())
        throw rtl::Exception(QStringLiteral("Por favor asigne la nota para enviar en el comprobante"));
    // Nothing to send: no run is started for it.
    if (!cds->active())
        throw rtl::Exception(QStringLiteral("Por favor consulte los movimientos de la fecha antes de aceptar"));
    if (cds->recordCount() == 0)
        throw rtl::Exception(QStringLiteral("No hay movimientos para la fecha"));

    const int32_t registros = cds->recordCount();
    const bool xml = chkGenXML->isChecked();
    rpc::RunRequest pedidoCorrida;
    pedidoCorrida.session = gInSessionID;
    pedidoCorrida.statement = sentencia;
    pedidoCorrida.processDate = gDtFecProc;
    if (indice == 0)
        pedidoCorrida.note = rtl::trim(EdtZnote->text());
    pedidoCorrida.clientCount = registros;
    pedidoCorrida.xmlCopy = xml;
    const Variant entrada = pedidoCorrida.toVariant(indice == 0 ? rpc::RunKind::Voucher : rpc::RunKind::Invoice);

    data::IAppServer& servidor = DCOMCnction->appServer();
    gDtHorInic = servidor.call(QStringLiteral("buscarfechaservidor"), {}).toDate();
    lib::GnLog& log = libLog();
    log.LimpiarLogErrores(servidor, host::companyCode(), gInSessionID, gStCodiUsua, gStNombProg);
    log.InicLog();

    auto hilo = std::make_unique<TThLiquidador>(true);
    // A long response arrives into a file without a name beside the one it is saved as (same
    // disk); the folder's own failure is reported once the run has answered, as ever.
    if (rtl::makePrivatePath(carpeta))
        hilo->SetCarpetaTemporal(carpeta);
    hilo->SetDataIn(entrada);
    hilo->SetIndicador(indice);
    // The end of the run ends the tracker's pause after a refresh: the outcome is shown at once.
    QObject::connect(hilo.get(), &QThread::finished, this, [] { progress::TerminarPausaProceso(); });
    hilo->start(QThread::HighPriority);
    m_thread = hilo.get();
    m_lastResponse.clear();
    m_lastResponseLines = 0;
    LblResultado->clear();
    m_cancelPedido = m_cancelTarde = m_closeAfterRun = false;
    const std::shared_ptr<bool> alive = m_alive;
    std::exception_ptr fallo;
    bool mostrado = false;  // the run's outcome has been shown
    try {
        if (onRunStarted)
            onRunStarted();
        host::DialogService::message(
            NotasOrvalo->TituloForma(),
            QStringList{
                QStringLiteral("Podrá consultar el estado del proceso en la pestaña \"Estadísticas del Proceso\"."),
                QStringLiteral("Una vez terminado el proceso se indicará la finalización del mismo.")},
            host::MsgIcon::Information);
        if (!*alive)
            return;
        progress::IniciarEstadoProceso(GgePorProc, registros, LblNomEmpl, LblEllapsed, LblItemActual, LblDesProc,
                                       false);
        PgeProceso->setTabVisible(PgeProceso->indexOf(TbsProgreso), true);
        QCoreApplication::processEvents();
        if (!*alive)
            return;
        PgeProceso->setCurrentWidget(TbsProgreso);
    } catch (...) {
        fallo = std::current_exception();
    }

    if (!fallo) {
        try {
            BitBtnAcepta->setEnabled(false);
            // The figures show the server's record at once and then every 10 seconds, without
            // waiting for "Actualizar". A failing refresh does not stop the run: it goes to the
            // error list.
            try {
                if (!hilo->isFinished())
                    refrescarProgreso();
            } catch (...) {
                libLog().GrabarLogQ2Cli(QStringLiteral("Actualizar el progreso: ") + rtl::currentErrorMessage());
            }
            if (!*alive)
                return;
            waitForThread(*hilo);
            if (!*alive)
                return;
            Variant pedido = procesoPedido();
            Variant conteos;
            Variant error = Variant(QString());
            rtl::TDateTime fin = rtl::now();
            // The run's outcome is shown whatever these two calls do: a server stopped (or lost)
            // once it answered the run cannot give the counts, and the local time ends the run.
            try {
                servidor.call(QStringLiteral("Progreso"), {&pedido, &conteos, &error});
                fin = servidor.call(QStringLiteral("buscarfechaservidor"), {}).toDate();
            } catch (const rtl::Exception& e) {
                libLog().GrabarLogQ2Cli(QStringLiteral("Conteos del final del proceso no disponibles: ") + e.message());
            }
            PgeProceso->setTabVisible(PgeProceso->indexOf(TbsProgreso), false);
            QCoreApplication::processEvents();
            if (!*alive)
                return;
            informeFinal(*hilo, conteos, fin, carpeta);
            mostrado = true;
            if (!*alive)
                return;
        } catch (...) {
            fallo = std::current_exception();
        }
    }
    if (!*alive)
        return;

    // Clean-up, also after a failure; the first error is the one reported.
    progress::FinalizarEstadoProceso();
    BitBtnAcepta->setEnabled(true);
    BitBtnErrores->setEnabled(true);
    cds->close();
    try {
        log.LimpiarRegistroProc(servidor, host::companyCode(), gInSessionID, gStCodiUsua, gStNombProg);
    } catch (...) {
        // Once the outcome is shown, a clean-up the server could not do (it stopped) is a note
        // of the error list, not the run's failure: the next run clears the records again.
        if (mostrado)
            libLog().GrabarLogQ2Cli(QStringLiteral("Limpieza del registro del proceso: ") + rtl::currentErrorMessage());
        else if (!fallo)
            fallo = std::current_exception();
    }
    m_thread = nullptr;
    hilo.reset();
    // A close asked for during the run happens now that its outcome has been shown.
    if (m_closeAfterRun) {
        m_closeAfterRun = false;
        QTimer::singleShot(0, window(), [w = QPointer<QWidget>(window())] {
            if (w)
                w->close();
        });
    }
    if (fallo)
        std::rethrow_exception(fallo);
}

void TFrmNmIxtal::informeFinal(TThLiquidador& hilo, const Variant& conteos, rtl::TDateTime fin, const QString& carpeta)
{
    const bool fallo = hilo.Resultado() != 0 || !hilo.Error().isEmpty();
    const QString tiempo = lib::GnUtils::TimeEllapsed(gDtHorInic, fin);
    // The gauges end on the lines posted (0 when nothing was).
    const std::optional<rpc::ProgressAnswer> cuenta = rpc::ProgressAnswer::countsOf(conteos);
    if (cuenta) {
        GgePorProc->setProgress(cuenta->processed);
        seguirProgreso();
    }
    const QString registros = cuenta ? QStringLiteral("Registros procesados: ") + QString::number(cuenta->processed)
                                           + QStringLiteral(" de ") + QString::number(cuenta->total)
                                     : QStringLiteral("Registros procesados: sin dato del servidor");
    if (fallo) {
        // The server's reason without the thread's prefix: the one line says why nothing was posted.
        QString motivo = hilo.Error();
        const QString prefijo = QStringLiteral("Error en la ejecución del hilo de Liquidación: ");
        if (motivo.startsWith(prefijo))
            motivo = motivo.mid(prefijo.size());
        if (motivo.isEmpty())
            motivo = QStringLiteral("el servidor respondió %1").arg(hilo.Resultado());
        if (m_cancelPedido && motivo.startsWith(QStringLiteral("Proceso cancelado")))
            motivo = QStringLiteral("cancelado por el usuario antes de enviar; nada llegó al servicio contable");
        // Result 2: the service may have posted (no answer, or one that is no receipt of the
        // document); the reason says what to do.
        const QString encabezado =
            hilo.Resultado() == 2 ? QStringLiteral("Envío sin confirmar: ") : QStringLiteral("No enviado: ");
        LblResultado->setText(encabezado + motivo);
        // The reason heads the error report: a failure at sign-in, of the method or of the
        // connection leaves no row in the server's log, and "Ver Detalle" must never be empty.
        libLog().GrabarLogQ2Cli(encabezado + motivo);
        rceResponse->clear();
        PgeProceso->setCurrentWidget(TabSheet1);
        BitBtnErrores->setEnabled(true);
        host::DialogService::message(NotasOrvalo->TituloForma(),
                                     QStringList{QStringLiteral("Tiempo Total : ") + tiempo, registros,
                                                 QStringLiteral("Proceso Terminado con Errores. Ver Detalle.")},
                                     host::MsgIcon::Error);
    } else {
        BitBtnErrores->setEnabled(false);
        host::DialogService::message(
            NotasOrvalo->TituloForma(),
            QStringList{
                QStringLiteral("Tiempo Total: ") + tiempo, registros, QStringLiteral("Proceso Terminado Exitosamente."),
                QStringLiteral("No Obstante por favor verifique el estado del envío de información al servicio")},
            host::MsgIcon::Information);
        // The run's rows are closed once the run ends (the clean-up does it after the outcome);
        // closed here, before the receipt is summed up, formatted and saved, their memory is
        // free while those hold their own, and the screen ends the same: nothing is drawn in
        // between.
        entries().CdsNmIxtal->close();
        // The response as the thread received it, UTF-8 (a long one in a file without a name):
        // summed up, formatted and saved from there, never decoded whole.
        const rtl::Spool& respuesta = hilo.Respuesta();
        if (receiptAttribute(respuesta, QStringLiteral("estado")) == QLatin1String("aceptado"))
            m_lastReceipt = receiptAttribute(respuesta, QStringLiteral("numero"));
        LblResultado->setText(
            (m_cancelPedido ? QStringLiteral("La cancelación llegó cuando el envío ya había comenzado: ") : QString())
            + resumenRecibo(respuesta, rdgProceso->ItemIndex() != 0));
        if (!rtl::makePrivatePath(carpeta))
            throw rtl::Exception(QStringLiteral("No fue posible crear el directorio temporal ") + carpeta);
        // Checked and formatted on a thread of its own while it is saved (a million lines take
        // a second each way); saved whatever its text, as the outcome is taken after the file is
        // written. A large answer shows its first lines; the file holds all of it.
        std::future<FormattedXml> formato =
            std::async(std::launch::async, [&respuesta] { return formatResponse(respuesta, kShownResponseLines); });
        m_lastResponse = GuardarRespuesta(carpeta, respuesta, rtl::now());
        const FormattedXml formateada = formato.get();
        m_lastResponseLines = formateada.lines;
        rceResponse->clear();
        if (formateada.cut)
            rceResponse->setPlainText(
                QStringLiteral(
                    "Respuesta de %1 líneas: se muestran las primeras %2; la respuesta completa está en %3\n")
                    .arg(formateada.lines)
                    .arg(kShownResponseLines)
                    .arg(m_lastResponse)
                + formateada.text);
        else
            rceResponse->setPlainText(formateada.text);
        PgeProceso->setCurrentWidget(TabSheet1);
    }
    QCoreApplication::processEvents();
}

void TFrmNmIxtal::BitBtnActualizarClick(QObject*)
{
    refrescarProgreso();
}

void TFrmNmIxtal::refrescarProgreso()
{
    if (!progress::gEstTimer)
        return;
    progress::ActualizarEstadoProceso(progress::linkOf(DCOMCnction), host::companyCode(), gInSessionID, GgePorProc,
                                      LblNomEmpl, LblEllapsed, LblItemActual, gDtHorInic, LblDesProc, QString());
}

bool TFrmNmIxtal::requestCancel(bool confirm)
{
    if (!m_thread)
        return false;
    if (m_cancelPedido) {
        host::DialogService::message(
            NotasOrvalo->TituloForma(),
            QStringLiteral("La cancelación ya fue pedida: se espera el resultado del servidor."),
            host::MsgIcon::Information);
        return true;
    }
    if (confirm
        && !host::DialogService::confirm(
            NotasOrvalo->TituloForma(),
            QStringLiteral(
                "¿Cancelar el proceso en curso?\rSi aún no se ha enviado nada al servicio contable, el proceso se "
                "detiene y no se contabiliza nada.\rSi el envío ya comenzó, el proceso terminará y se mostrará "
                "su resultado.")))
        return true;
    pedirCancelacion();
    return true;
}

bool TFrmNmIxtal::requestClose()
{
    if (!m_thread)
        return true;
    if (m_closeAfterRun)
        return false;
    if (!host::DialogService::confirm(
            NotasOrvalo->TituloForma(),
            QStringLiteral(
                "Hay un proceso en curso. ¿Cancelarlo y cerrar la ventana?\rSi aún no se ha enviado nada al "
                "servicio contable, el proceso se detiene y no se contabiliza nada; si el envío ya comenzó, el "
                "proceso termina.\rLa ventana se cerrará cuando se muestre el resultado.")))
        return false;
    m_closeAfterRun = true;
    if (!m_cancelPedido)
        pedirCancelacion();
    return false;
}

rtl::Variant TFrmNmIxtal::procesoPedido()
{
    rpc::ProcessRequest pedido;
    pedido.company = host::appTag();
    pedido.session = gInSessionID;
    pedido.program = gStNombProg;
    pedido.user = gStCodiUsua;
    return pedido.toVariant();
}

void TFrmNmIxtal::pedirCancelacion()
{
    m_cancelPedido = true;
    Variant pedido = procesoPedido();
    Variant salida;
    Variant error = Variant(QString());
    QString estado;
    try {
        DCOMCnction->appServer().call(QStringLiteral("CancelarProceso"), {&pedido, &salida, &error});
        estado = salida.isText() ? salida.toText() : QString();
    } catch (...) {
        // The run goes on: its outcome is shown when it ends; the failed request is in the report.
        libLog().GrabarLogQ2Cli(QStringLiteral("Cancelar el proceso: ") + rtl::currentErrorMessage());
        host::DialogService::message(
            NotasOrvalo->TituloForma(),
            QStringLiteral("No fue posible pedir la cancelación: ") + rtl::currentErrorMessage(), host::MsgIcon::Error);
        return;
    }
    if (estado == QLatin1String("enviando")) {
        m_cancelTarde = true;
        LblDesProc->setText(QStringLiteral("El envío ya comenzó: el proceso terminará y se mostrará su resultado"));
        host::DialogService::message(
            NotasOrvalo->TituloForma(),
            QStringLiteral(
                "El envío al servicio contable ya comenzó: el proceso terminará y se mostrará su resultado."),
            host::MsgIcon::Information);
    } else if (estado == QLatin1String("cancelando")) {
        LblDesProc->setText(QStringLiteral("Cancelación pedida: el proceso se detiene antes de enviar"));
    } else {
        LblDesProc->setText(QStringLiteral("El proceso ya no está en curso en el servidor: se espera su resultado"));
    }
}

}  // namespace process
