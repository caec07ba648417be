#pragma once
// System error numbers as Spanish texts, without Qt (for the layers that hold no Qt headers).

#include <string>

namespace rtl {

// A system error number (errno) as a Spanish text in UTF-8: "la dirección ya está en uso (…)" for
// EADDRINUSE; numbers without a text of their own give "error del sistema <n>".
std::string systemErrorText(int code);

}  // namespace rtl
