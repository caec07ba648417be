#pragma once
// Exception classes of the runtime layer: one hierarchy derived from std::runtime_error whose
// message can be changed while an error travels up (callers put a fixed prefix in front of it).

#include <QString>
#include <memory>
#include <stdexcept>
#include <string>

namespace rtl {

// Base of every error the system raises; the message is what the user sees.
// Every member with code is defined in errors.cpp, so that the classes' virtual tables and type
// information exist once, in the runtime library, for every program and plug-in.
class Exception : public std::runtime_error {
public:
    explicit Exception(const QString& message);
    Exception(const Exception& other);
    Exception& operator=(const Exception& other);
    ~Exception() override;
    const char* what() const noexcept override;
    const QString& message() const noexcept { return m_message; }
    // Replaces the message (used to add context such as "Error GrabarLog: ").
    void setMessage(const QString& message);
    // A copy of the dynamic type, so that code can rethrow "the same error, with a changed message".
    virtual std::unique_ptr<Exception> clone() const;
    [[noreturn]] virtual void raise() const;

private:
    QString m_message;
    std::string m_utf8;
};

// Declares an error class; RTL_DEFINE_ERROR (errors.cpp) defines its members.
#define RTL_DECLARE_ERROR(Name, Base)                                                                                  \
    class Name : public Base {                                                                                         \
    public:                                                                                                            \
        explicit Name(const QString& message);                                                                         \
        Name(const Name& other);                                                                                       \
        ~Name() override;                                                                                              \
        std::unique_ptr<Exception> clone() const override;                                                             \
        [[noreturn]] void raise() const override;                                                                      \
    };

RTL_DECLARE_ERROR(EConvertError, Exception)               // text to number/date, invalid date or time encode
RTL_DECLARE_ERROR(EVariantError, Exception)               // variant operations
RTL_DECLARE_ERROR(EVariantTypeCastError, EVariantError)   // a variant that cannot become the asked kind
RTL_DECLARE_ERROR(EVariantBadIndexError, EVariantError)   // array index out of bounds
RTL_DECLARE_ERROR(EVariantInvalidOpError, EVariantError)  // comparison of incomparable kinds
RTL_DECLARE_ERROR(EVariantOverflowError, EVariantError)   // a value outside the range of the asked kind
RTL_DECLARE_ERROR(EDatabaseError, Exception)              // data-access layer and database driver errors
RTL_DECLARE_ERROR(EMathError, Exception)                  // floating-point faults
RTL_DECLARE_ERROR(EZeroDivide, EMathError)
RTL_DECLARE_ERROR(EInvalidOp, EMathError)
RTL_DECLARE_ERROR(EOverflow, EMathError)
RTL_DECLARE_ERROR(EIntOverflow, Exception)
RTL_DECLARE_ERROR(EInvalidOperation, Exception)  // an operation in the wrong state
RTL_DECLARE_ERROR(EXmlError, Exception)          // malformed XML (data packets, documents)
RTL_DECLARE_ERROR(ERemoteError, Exception)       // wire protocol and application-server failures

// Input/output error with the numeric code the runtime would show (103 file not open, ...).
class EInOutError : public Exception {
public:
    EInOutError(int errorCode, const QString& message);
    EInOutError(const EInOutError& other);
    ~EInOutError() override;
    int errorCode() const noexcept { return m_code; }
    std::unique_ptr<Exception> clone() const override;
    [[noreturn]] void raise() const override;

private:
    int m_code;
};

// Rethrows the error currently being handled with `prefix` put before its message. Errors that are
// not rtl::Exception become an rtl::Exception carrying their what() text. Call inside a catch block.
[[noreturn]] void rethrowWithPrefix(const QString& prefix);

// The message of the error currently being handled (rtl::Exception, std::exception or unknown).
QString currentErrorMessage();

}  // namespace rtl
