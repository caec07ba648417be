#pragma once
// Blocking HTTP(S) client of the wire protocol over cpp-httplib: one keep-alive connection with
// TCP_NODELAY, connect and call timeouts, and server certificate checking over TLS.

#include "rtl/errors.h"

#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace rpc {

struct HttpClientOptions {
    QString host = QStringLiteral("127.0.0.1");
    int port = 0;
    bool tls = false;
    QString caCertFile;  // empty = the system's certificate store
    int connectTimeoutMs = 10000;
    int callTimeoutMs = 30 * 60 * 1000;
};

// The status and body of an answer the client received. (The server side's HttpReply is another
// type: one name for both would be two definitions of one class in a program that links both.)
struct HttpAnswer {
    int status = 0;
    std::string body;
};

// A request that got no answer from the application server. `mayHaveReached`: it was sent, in
// whole or in part, or a proxy took it, so that the server may have acted on it; false when no
// connection to the server was made (then nothing happened and it may be sent again).
class CallFailed : public rtl::ERemoteError {
public:
    CallFailed(const QString& message, bool mayHaveReached);
    CallFailed(const CallFailed& other);
    ~CallFailed() override;
    bool mayHaveReached() const noexcept { return m_mayHaveReached; }
    std::unique_ptr<rtl::Exception> clone() const override;
    [[noreturn]] void raise() const override;

private:
    bool m_mayHaveReached;
};

class HttpClient {
public:
    explicit HttpClient(const HttpClientOptions& options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // POSTs a JSON body. Throws CallFailed when no answer arrives (connection refused, lost,
    // timeout, TLS failure), with a message naming the server and the cause.
    HttpAnswer post(const std::string& path, const std::string& body,
                    const std::vector<std::pair<std::string, std::string>>& headers);
    // The same request, the answer's body handed to `receive` a piece at a time as it arrives
    // instead of being held; returns the HTTP status. An exception thrown by `receive` ends the
    // transfer (the connection is closed) and is thrown again from here.
    int post(const std::string& path, const std::string& body,
             const std::vector<std::pair<std::string, std::string>>& headers,
             const std::function<void(const char*, size_t)>& receive);
    // Closes the socket; the next request connects again.
    void stop();
    // How many connections this client has opened so far (a reconnect adds one).
    int connectionsOpened() const;
    const HttpClientOptions& options() const { return m_options; }

private:
    struct Impl;
    HttpClientOptions m_options;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace rpc
