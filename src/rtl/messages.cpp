// The runtime layer's message table.

#include "rtl/messages.h"
#include "rtl/syserror.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <array>
#include <cerrno>
#include <utility>

namespace rtl {

namespace {

// UnknownError stays last because runtimeMessage() falls back to back(). The count is fixed: a new
// Msg needs an entry and a higher count, and a count above the number of entries would fill the
// end with null texts, the fallback among them.
constexpr std::array<std::pair<Msg, const char*>, 24> kTexts{{
    {Msg::InvalidInteger, "'%1' no es un valor entero válido"},
    {Msg::InvalidFloat, "'%1' no es un valor de coma flotante válido"},
    {Msg::InvalidCurrency, "'%1' no es un valor monetario válido"},
    {Msg::InvalidDate, "'%1' no es una fecha válida"},
    {Msg::InvalidTime, "'%1' no es una hora válida"},
    {Msg::InvalidDateTime, "'%1' no es una fecha y hora válida"},
    {Msg::DateEncode, "Argumento no válido para codificar una fecha"},
    {Msg::TimeEncode, "Argumento no válido para codificar una hora"},
    {Msg::InvalidFormat, "El formato '%1' no es válido o no corresponde al argumento"},
    {Msg::ArgumentMissing, "Falta un argumento para el formato '%1'"},
    {Msg::InOutError, "Error de E/S %1: %2"},
    {Msg::PathNotFound, "no se encontró la ruta (%1)"},
    {Msg::AccessDenied, "acceso denegado (%1)"},
    {Msg::TooManyOpenFiles, "demasiados archivos abiertos (%1)"},
    {Msg::DiskWriteError, "error de escritura en el disco (%1)"},
    {Msg::CannotOpen, "no es posible abrir el archivo (%1)"},
    {Msg::FileNotAssigned, "no se ha asignado un nombre de archivo"},
    {Msg::FileNotOpenForOutput, "el archivo no está abierto para escritura"},
    {Msg::FileNotOpen, "el archivo no está abierto"},
    {Msg::InvalidVariantOp, "Operación no válida con variantes"},
    {Msg::VariantCast, "No es posible convertir una variante de tipo (%1) al tipo (%2)"},
    {Msg::VariantOverflow, "Desbordamiento de variante"},
    {Msg::VariantBounds, "Índice de variante o de matriz fuera de los límites"},
    {Msg::UnknownError, "Error desconocido"},
}};

}  // namespace

// A linear search by key, so apart from the last entry the order is free. The template with
// arguments calls this overload, which is preferred for a lone Msg because it is no template, and
// then fills in %1 and %2.
QString runtimeMessage(Msg m)
{
    for (const auto& [key, text] : kTexts)
        if (key == m)
            return QString::fromUtf8(text);
    return QString::fromUtf8(kTexts.back().second);
}

QString spanishHelpText(const QString& qtHelpText)
{
    // Each replacement is literal and case-sensitive and acts wherever the English occurs, the
    // program's own descriptions included; wording that is not found stays as it was.
    QString t = qtHelpText;
    t.replace(QStringLiteral("Usage: "), QStringLiteral("Uso: "));
    t.replace(QStringLiteral("[options]"), QStringLiteral("[opciones]"));
    // The line breaks on both sides limit the match to a heading alone on its line.
    t.replace(QStringLiteral("\nOptions:\n"), QStringLiteral("\nOpciones:\n"));
    t.replace(QStringLiteral("\nArguments:\n"), QStringLiteral("\nArgumentos:\n"));
    t.replace(QStringLiteral("Displays help on commandline options."), QStringLiteral("Muestra esta ayuda."));
    t.replace(QStringLiteral("Displays help, including generic Qt options."),
              QStringLiteral("Muestra la ayuda con las opciones propias de Qt."));
    t.replace(QStringLiteral("Displays help including Qt specific options."),
              QStringLiteral("Muestra la ayuda con las opciones propias de Qt."));
    t.replace(QStringLiteral("Displays version information."), QStringLiteral("Muestra la versión."));
    return t;
}

QString spanishParserError(const QString& qtErrorText)
{
    static const std::pair<const char*, const char*> kForms[] = {
        {"Unknown option '", "Opción desconocida: "},
        {"Unknown options: ", "Opciones desconocidas: "},
        {"Missing value after '", "Falta el valor de "},
        {"Unexpected value after '", "Valor inesperado después de "},
    };
    for (const auto& [en, es] : kForms) {
        const QString prefix = QString::fromLatin1(en);
        if (qtErrorText.startsWith(prefix)) {
            // "Unknown option 'foo'." loses its prefix, opening quote included, and then the
            // closing quote and period, giving "Opción desconocida: foo". The plural "Unknown
            // options: a, b." has no quotes and loses only the period.
            QString rest = qtErrorText.mid(prefix.size());
            if (rest.endsWith(QStringLiteral("'.")))
                rest.chop(2);
            else if (rest.endsWith(u'.'))
                rest.chop(1);
            return QString::fromUtf8(es) + rest;
        }
    }
    // An error of another form is returned in Qt's own words.
    return qtErrorText;
}

bool installQtTranslation(const QLocale& locale)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return false;
    static const char* const kName = "orvQtTranslator";
    // Deleting a QTranslator also takes it out of the application; on the first call the pointer
    // is null and nothing happens. This comes before the load, so when the load fails no
    // translator from an earlier call remains either.
    delete app->findChild<QTranslator*>(QLatin1String(kName), Qt::FindDirectChildrenOnly);
    auto* qt = new QTranslator(app);
    // The next call finds this translator by its name, and only as a direct child of the
    // application, so both name and parent matter.
    qt->setObjectName(QLatin1String(kName));
    if (!qt->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                  QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete qt;
        return false;
    }
    QCoreApplication::installTranslator(qt);
    return true;
}

std::string systemErrorText(int code)
{
    // Hides the message table of the same name above. The texts start in lower case and have no
    // final period, so they fit after a colon, as in Spool's exceptions.
    static const std::array<std::pair<int, const char*>, 16> kTexts{{
        {EADDRINUSE, "la dirección ya está en uso (otro programa escucha en ese puerto)"},
        {EADDRNOTAVAIL, "la dirección no es de esta máquina"},
        {EACCES, "permiso denegado"},
        {EPERM, "operación no permitida"},
        {ENOENT, "no existe el archivo o la carpeta"},
        {ENOTDIR, "una parte de la ruta no es una carpeta"},
        {EISDIR, "es una carpeta"},
        {EROFS, "el sistema de archivos es de solo lectura"},
        {ENOSPC, "no queda espacio en el disco"},
        {EMFILE, "demasiados archivos abiertos"},
        {ECONNREFUSED, "conexión rechazada"},
        {ETIMEDOUT, "se agotó el tiempo de espera"},
        {EAFNOSUPPORT, "familia de direcciones no admitida"},
        {EINVAL, "argumento no válido"},
        {ENETUNREACH, "la red no es accesible"},
        {EHOSTUNREACH, "la máquina no es accesible"},
    }};
    for (const auto& [number, text] : kTexts)
        if (number == code)
            return text;
    // A number outside the table still identifies the error: 5 gives "error del sistema 5".
    return "error del sistema " + std::to_string(code);
}

}  // namespace rtl
