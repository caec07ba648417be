#pragma once
// Exception classes of the runtime layer: one hierarchy derived from std::runtime_error whose
// message can be changed while an error travels up (callers put a fixed prefix in front of it).

#include <QString>
#include <memory>
#include <stdexcept>
#include <string>

namespace rtl {

// Base of every error the system raises; the message is what the user sees.
class Exception : public std::runtime_error {
public:
    explicit Exception(const QString& message);
    const char* what() const noexcept override { return m_utf8.c_str(); }
    const QString& message() const noexcept { return m_message; }
    // Replaces the message (used to add context such as "Error GrabarLog: ").
    void setMessage(const QString& message);
    // A copy of the dynamic type, so that code can rethrow "the same error, with a changed message".
    virtual std::unique_ptr<Exception> clone() const { return std::make_unique<Exception>(*this); }
    [[noreturn]] virtual void raise() const { throw *this; }

private:
    QString m_message;
    std::string m_utf8;
};

#define RTL_DECLARE_ERROR(Name, Base)                                                        \
    class Name : public Base {                                                               \
    public:                                                                                  \
        using Base::Base;                                                                    \
        std::unique_ptr<Exception> clone() const override { return std::make_unique<Name>(*this); } \
        [[noreturn]] void raise() const override { throw *this; }                           \
    };

RTL_DECLARE_ERROR(EConvertError, Exception)        // text to number/date, invalid date or time encode
RTL_DECLARE_ERROR(EVariantError, Exception)        // variant operations
RTL_DECLARE_ERROR(EVariantTypeCastError, EVariantError)  // a variant that cannot become the asked kind
RTL_DECLARE_ERROR(EVariantBadIndexError, EVariantError)  // array index out of bounds
RTL_DECLARE_ERROR(EVariantInvalidOpError, EVariantError) // comparison of incomparable kinds
RTL_DECLARE_ERROR(EVariantOverflowError, EVariantError)  // a value outside the range of the asked kind
RTL_DECLARE_ERROR(EDatabaseError, Exception)       // data-access layer and database driver errors
RTL_DECLARE_ERROR(EMathError, Exception)           // floating-point faults
RTL_DECLARE_ERROR(EZeroDivide, EMathError)
RTL_DECLARE_ERROR(EInvalidOp, EMathError)
RTL_DECLARE_ERROR(EOverflow, EMathError)
RTL_DECLARE_ERROR(EIntOverflow, Exception)
RTL_DECLARE_ERROR(EInvalidOperation, Exception)    // an operation in the wrong state
RTL_DECLARE_ERROR(EXmlError, Exception)            // malformed XML (data packets, documents)
RTL_DECLARE_ERROR(ERemoteError, Exception)         // wire protocol and application-server failures

// Input/output error with the numeric code the runtime would show (103 file not open, ...).
class EInOutError : public Exception {
public:
    EInOutError(int errorCode, const QString& message) : Exception(message), m_code(errorCode) {}
    int errorCode() const noexcept { return m_code; }
    std::unique_ptr<Exception> clone() const override { return std::make_unique<EInOutError>(*this); }
    [[noreturn]] void raise() const override { throw *this; }

private:
    int m_code;
};

// Rethrows the error currently being handled with `prefix` put before its message. Errors that are
// not rtl::Exception become an rtl::Exception carrying their what() text. Call inside a catch block.
[[noreturn]] void rethrowWithPrefix(const QString& prefix);

// The message of the error currently being handled (rtl::Exception, std::exception or unknown).
QString currentErrorMessage();

}  // namespace rtl
