// Exception hierarchy of the runtime layer and helpers to add context to the error in flight.

#include "rtl/errors.h"
#include "rtl/messages.h"

#include <exception>

namespace rtl {

// Each error holds its text twice, as a QString for message() and as UTF-8 for what(), and can
// copy and throw itself under its own class. rethrowWithPrefix builds on this: it throws the
// current error again to learn its type, clones it, changes the clone's message and raises the
// clone, so a handler further up still catches the original class. currentErrorMessage sorts the
// error the same way but only reads its text. Both work on the exception that a running handler
// holds.
Exception::Exception(const QString& message)
    : std::runtime_error(message.toStdString()), m_message(message), m_utf8(message.toStdString())
{}

Exception::Exception(const Exception& other) = default;
Exception& Exception::operator=(const Exception& other) = default;
Exception::~Exception() = default;
// The text in the std::runtime_error base is fixed at construction, so what() answers from m_utf8,
// which setMessage can change. The pointer is good until the next setMessage or the end of the
// object.
const char* Exception::what() const noexcept
{
    return m_utf8.c_str();
}
std::unique_ptr<Exception> Exception::clone() const
{
    return std::make_unique<Exception>(*this);
}
void Exception::raise() const
{
    throw *this;
}

// make_unique and "throw *this" use the class written here, not the dynamic one, so each class
// needs its own pair. A class that inherited them would be cut down to its base when a prefix is
// added.
#define RTL_DEFINE_ERROR(Name, Base)                                                                                   \
    Name::Name(const QString& message) : Base(message) {}                                                              \
    Name::Name(const Name& other) = default;                                                                           \
    Name::~Name() = default;                                                                                           \
    std::unique_ptr<Exception> Name::clone() const                                                                     \
    {                                                                                                                  \
        return std::make_unique<Name>(*this);                                                                          \
    }                                                                                                                  \
    void Name::raise() const                                                                                           \
    {                                                                                                                  \
        throw *this;                                                                                                   \
    }

RTL_DEFINE_ERROR(EConvertError, Exception)
RTL_DEFINE_ERROR(EVariantError, Exception)
RTL_DEFINE_ERROR(EVariantTypeCastError, EVariantError)
RTL_DEFINE_ERROR(EVariantBadIndexError, EVariantError)
RTL_DEFINE_ERROR(EVariantInvalidOpError, EVariantError)
RTL_DEFINE_ERROR(EVariantOverflowError, EVariantError)
RTL_DEFINE_ERROR(EDatabaseError, Exception)
RTL_DEFINE_ERROR(EMathError, Exception)
RTL_DEFINE_ERROR(EZeroDivide, EMathError)
RTL_DEFINE_ERROR(EInvalidOp, EMathError)
RTL_DEFINE_ERROR(EOverflow, EMathError)
RTL_DEFINE_ERROR(EIntOverflow, Exception)
RTL_DEFINE_ERROR(EInvalidOperation, Exception)
RTL_DEFINE_ERROR(EXmlError, Exception)
RTL_DEFINE_ERROR(ERemoteError, Exception)
#undef RTL_DEFINE_ERROR

EInOutError::EInOutError(int errorCode, const QString& message) : Exception(message), m_code(errorCode) {}
EInOutError::EInOutError(const EInOutError& other) = default;
EInOutError::~EInOutError() = default;
// Copies m_code too, so the number survives rethrowWithPrefix.
std::unique_ptr<Exception> EInOutError::clone() const
{
    return std::make_unique<EInOutError>(*this);
}
void EInOutError::raise() const
{
    throw *this;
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
        // Throws the same exception again just to sort it by type. Exception is caught before
        // std::exception, its base, or the class would be lost.
        throw;
    } catch (const Exception& e) {
        std::unique_ptr<Exception> copy = e.clone();
        copy->setMessage(prefix + e.message());
        // raise() throws a copy of the clone, so the unique_ptr can free the clone while the stack
        // unwinds.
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
    // Here the caller gets an empty string, where rethrowWithPrefix throws.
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
