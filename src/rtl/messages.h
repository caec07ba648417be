#pragma once
// The runtime layer's own messages (conversion, input-output, range, variants), in Spanish like
// the rest of the interface, kept in one table.

#include <QString>

class QLocale;

namespace rtl {

enum class Msg {
    InvalidInteger,   // %1 the text
    InvalidFloat,     // %1 the text
    InvalidCurrency,  // %1 the text
    InvalidDate,      // %1 the text
    InvalidTime,      // %1 the text
    InvalidDateTime,  // %1 the text
    DateEncode,
    TimeEncode,
    InvalidFormat,     // %1 the format
    ArgumentMissing,   // %1 the format
    InOutError,        // %1 the code, %2 what failed
    PathNotFound,      // %1 the system's text
    AccessDenied,      // %1 the system's text
    TooManyOpenFiles,  // %1 the system's text
    DiskWriteError,    // %1 the system's text
    CannotOpen,        // %1 the system's text
    FileNotAssigned,
    FileNotOpenForOutput,
    FileNotOpen,
    InvalidVariantOp,
    VariantCast,  // %1 the variant's type, %2 the type asked for
    VariantOverflow,
    VariantBounds,
    UnknownError,
};

// The message's text, with %1, %2 where its arguments go.
QString runtimeMessage(Msg m);

// The message with its arguments put in.
template <typename... Args>
QString runtimeMessage(Msg m, const Args&... args)
{
    return runtimeMessage(m).arg(args...);
}

// QCommandLineParser writes its own parts of a help text and its errors in English: these give
// them in Spanish ("Uso:", "Opciones:", "Argumentos:", the help option's description; unknown
// option, missing or unexpected value).
QString spanishHelpText(const QString& qtHelpText);
QString spanishParserError(const QString& qtErrorText);

// Installs Qt's own translations for the language of `locale` (qtbase_<language>.qm of Qt's
// translations folder, from Debian's qt6-translations-l10n) in the application, replacing the
// ones an earlier call installed, so that the texts Qt writes itself (buttons, dialogs, its
// errors) follow that language. False when there is no application or no such translation.
bool installQtTranslation(const QLocale& locale);

}  // namespace rtl
