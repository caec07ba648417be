#pragma once
// How a run or a reversal ends (why it stopped, the result that tells its caller) and the texts
// of its messages: dates and moments, the run's kind code, the service's words.

#include "rtl/datetime.h"
#include "server/engine/engine.h"

#include <QByteArray>
#include <QDate>
#include <QString>

namespace engine {

// Why a run stopped before its end.
struct Stop {
    ErrorCode code = ErrorCode::RunFailed;
    QString message;       // the caller's error text
    bool logged = false;   // the problems behind it are error rows already
    bool unknown = false;  // the service may have posted the document (result 2, not 1)
};

// The result of a failed run: 2 when the service may have taken the document, else 1.
inline int32_t failedResult(const Stop& stop)
{
    return stop.unknown ? 2 : 1;
}

// The caller's text for an answer that is no receipt of what was sent: what is wrong with it, that
// the service may have done it and what to do.
QString invalidReceipt(const QString& why, bool reversal);

// "El servicio contable respondió HTTP N", with the service's own words when it gave some.
QString statusMessage(int status, const QByteArray& body);

QDate toQDate(rtl::TDateTime dt);
// "dd/mm/yyyy" and "dd/mm/yyyy hh:nn" whatever the server's regional settings.
QString dayText(rtl::TDateTime dt);
QString momentText(rtl::TDateTime dt);
// The run table's type of a kind: "C" voucher, "F" invoice.
QString kindCode(Kind kind);

}  // namespace engine
