// The requests' arrays, written and read.
#include "rpc/requests.h"

#include "rtl/errors.h"

namespace rpc {

rtl::Variant RunRequest::toVariant(RunKind kind) const
{
    if (kind == RunKind::Voucher)
        return rtl::Variant::array({rtl::Variant::fromI4(session), rtl::Variant(QString()), rtl::Variant(statement),
                                    rtl::Variant::fromDate(processDate), rtl::Variant(note),
                                    rtl::Variant::fromI4(clientCount), rtl::Variant(xmlCopy)});
    return rtl::Variant::array({rtl::Variant::fromI4(session), rtl::Variant(QString()), rtl::Variant(statement),
                                rtl::Variant::fromDate(processDate), rtl::Variant::fromI4(clientCount),
                                rtl::Variant(xmlCopy)});
}

RunRequest RunRequest::fromVariant(const rtl::Variant& input, RunKind kind,
                                   const std::function<bool(const QString&)>& statementAllowed)
{
    const size_t expected = arity(kind);
    if (!input.isArray() || input.size() != expected)
        throw rtl::Exception(QStringLiteral("Datos de entrada inválidos: se esperaban %1 elementos").arg(expected));
    // A value of the wrong kind says which conversion failed.
    auto read = [](auto&& convert) {
        try {
            return convert();
        } catch (const rtl::Exception& e) {
            throw rtl::Exception(QStringLiteral("Datos de entrada inválidos: ") + e.message());
        }
    };
    RunRequest r;
    r.session = read([&] { return input[0].toI4(); });
    if (!input[2].isText() || !statementAllowed(input[2].rawText()))
        throw rtl::Exception(QStringLiteral("La sentencia de movimientos enviada no es la autorizada"));
    r.statement = input[2].rawText();
    r.processDate = read([&] { return input[3].toDate(); });
    size_t at = 4;
    if (kind == RunKind::Voucher)
        r.note = read([&] { return input[at++].toText(); });
    r.clientCount = read([&] { return input[at].toI4(); });
    r.xmlCopy = read([&] { return input[at + 1].toBool(); });
    return r;
}

rtl::Variant ProcessRequest::toVariant() const
{
    return rtl::Variant::array(
        {rtl::Variant::fromI4(company), rtl::Variant::fromI4(session), rtl::Variant(program), rtl::Variant(user)});
}

rtl::Variant ProgressAnswer::toVariant() const
{
    return rtl::Variant::array({rtl::Variant::fromI4(company), rtl::Variant::fromI4(session),
                                rtl::Variant::fromI4(processed), rtl::Variant::fromI4(total)});
}

std::optional<ProgressAnswer> ProgressAnswer::countsOf(const rtl::Variant& answer)
{
    if (!answer.isArray() || answer.size() < 4)
        return std::nullopt;
    ProgressAnswer a;
    a.processed = answer[2].toI4();
    a.total = answer[3].toI4();
    return a;
}

rtl::Variant LoginRequest::toVariant() const
{
    return rtl::Variant::array({rtl::Variant(alias), rtl::Variant(user), rtl::Variant(password), rtl::Variant(userType),
                                rtl::Variant::fromI4(company), rtl::Variant(program), rtl::Variant(clientAddress),
                                rtl::Variant(protocol), rtl::Variant(QStringLiteral("N"))});
}

}  // namespace rpc
