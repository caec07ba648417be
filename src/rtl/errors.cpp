// Exception hierarchy of the runtime layer and helpers to add context to the error in flight.

#include "rtl/errors.h"
#include "rtl/messages.h"

#include <exception>

namespace rtl {

Exception::Exception(const QString& message)
    : std::runtime_error(message.toStdString()), m_message(message), m_utf8(message.toStdString())
{
}

void Exception::setMessage(const QString& message)
{
    m_message = message;
    m_utf8 = message.toStdString();
}

void rethrowWithPrefix(const QString& prefix)
{
    // Called outside a handler there is nothing to rethrow; "throw;" would terminate the process.
    if (!std::current_exception())
        throw Exception(prefix);
    try {
        throw;
    } catch (const Exception& e) {
        std::unique_ptr<Exception> copy = e.clone();
        copy->setMessage(prefix + e.message());
        copy->raise();
    } catch (const std::exception& e) {
        throw Exception(prefix + QString::fromUtf8(e.what()));
    } catch (...) {
        throw Exception(prefix + runtimeMessage(Msg::UnknownError));
    }
    throw Exception(prefix);  // not reached: every branch above throws
}

QString currentErrorMessage()
{
    if (!std::current_exception())
        return QString();
    try {
        throw;
    } catch (const Exception& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return runtimeMessage(Msg::UnknownError);
    }
}

}  // namespace rtl
