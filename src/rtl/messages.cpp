// The runtime layer's message table.

#include "rtl/messages.h"

#include <array>
#include <utility>

namespace rtl {

namespace {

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

QString runtimeMessage(Msg m)
{
    for (const auto& [key, text] : kTexts)
        if (key == m)
            return QString::fromUtf8(text);
    return QString::fromUtf8(kTexts.back().second);
}

}  // namespace rtl
