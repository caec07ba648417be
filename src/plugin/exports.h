#pragma once
// The C functions libnmixtal.so exports to its host. All run on the host's user-interface thread
// and no exception leaves any of them. BSTRs are allocated and freed with the host package's
// OrvSysAllocString/OrvSysFreeString.

#include <cstdint>

extern "C" {
typedef char16_t* BSTR;

// Start-up with zero-terminated UTF-16 texts (nullptr counts as empty text): `reserved` is not
// read; then protocol, connection alias, server computer, user, password, company, filter
// string, and "version;date" of the client. Returns the process form's window id, or 0 when the
// start failed (the error has then been shown through the host's error display and nothing of
// the plug-in is left alive). A start while started first unloads the earlier start.
intptr_t ZulLoadDllW(int32_t reserved, const char16_t* protocol, const char16_t* alias, const char16_t* server,
                     const char16_t* user, const char16_t* password, const char16_t* company, const char16_t* filter,
                     const char16_t* versionDate);
// The same start-up with BSTR texts; the caller keeps ownership of the BSTRs it passes.
intptr_t ZulLoadDll(int32_t reserved, BSTR protocol, BSTR alias, BSTR server, BSTR user, BSTR password, BSTR company,
                    BSTR filter, BSTR versionDate);
// Closes and releases the form, then the library module, then the entries module. Does nothing
// when nothing is started (a second unload).
void ZulUnLoadDll(void);

// Store a newly allocated BSTR with the alternative server identity into *result, releasing the
// BSTR *result held before (nullptr allowed). The caller frees the new BSTR with OrvSysFreeString.
// A null `result` does nothing.
void getServerGuidNet(BSTR* result);
void getServerNameNet(BSTR* result);
void getServerPublicT(BSTR* result);
// Store into *result the address of a constant zero-terminated UTF-16 text owned by the plug-in,
// valid while the library is loaded; the caller must not free or change it.
void getServerGuidNetW(const char16_t** result);
void getServerNameNetW(const char16_t** result);
void getServerPublicTW(const char16_t** result);

// Resize the process form; before a start or after an unload they do nothing.
void CambiarAltura(int32_t height);
void CambiarTamano(int32_t width, int32_t height);
// Converts both texts to integers first; when either is not a decimal integer the conversion
// error is shown through the error display and nothing is resized.
void CambiarTamanoW(const char16_t* width, const char16_t* height);
}
