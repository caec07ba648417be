// accounting-receiver: HTTP front of the reference accounting service.
#include "accounting/receiver.h"

#include <httplib.h>

#include <QCoreApplication>
#include <QFile>
#include <QStringList>
#include <openssl/crypto.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

namespace {

void usage() {
    std::cerr << "usage: accounting-receiver --ledger FILE [--accounts FILE] [--address A] [--port N]\n"
                 "       [--port-file F] [--key-file F] [--max-body-mb N] [--insecure]\n"
                 "       [--delay-ms N] [--answer malformed|status:N]\n";
}

bool isLoopback(const std::string& a) {
    return a == "localhost" || a == "::1" || a.rfind("127.", 0) == 0;
}

bool sameKey(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::string address = "127.0.0.1", ledgerPath, accountsPath, keyFile, answer, portFile;
    int port = 0, delayMs = 0;
    size_t maxBody = 512u << 20;  // room for the document of a million grouped lines (about 210 MB)
    bool insecure = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) { usage(); std::exit(2); }
            return argv[++i];
        };
        if (a == "--ledger") ledgerPath = next();
        else if (a == "--accounts") accountsPath = next();
        else if (a == "--address") address = next();
        else if (a == "--port") port = std::atoi(next().c_str());
        else if (a == "--port-file") portFile = next();
        else if (a == "--key-file") keyFile = next();
        else if (a == "--max-body-mb") maxBody = size_t(std::atoi(next().c_str())) << 20;
        else if (a == "--delay-ms") delayMs = std::atoi(next().c_str());
        else if (a == "--answer") answer = next();
        else if (a == "--insecure") insecure = true;
        else { usage(); return 2; }
    }
    if (ledgerPath.empty()) { usage(); return 2; }
    if (!isLoopback(address) && !insecure) {
        std::cerr << "accounting-receiver: refusing to listen on " << address
                  << " without --insecure (plain HTTP outside this machine)\n";
        return 2;
    }
    std::string key;
    if (!keyFile.empty()) {
        QFile f(QString::fromStdString(keyFile));
        if (!f.open(QIODevice::ReadOnly)) { std::cerr << "accounting-receiver: cannot read " << keyFile << "\n"; return 2; }
        key = f.readAll().trimmed().toStdString();
    } else if (const char* env = std::getenv("ORV_RECEIVER_KEY")) {
        key = env;
    }

    try {
        accounting::Ledger ledger(QString::fromStdString(ledgerPath));
        if (!accountsPath.empty()) {
            QFile f(QString::fromStdString(accountsPath));
            if (!f.open(QIODevice::ReadOnly)) { std::cerr << "accounting-receiver: cannot read " << accountsPath << "\n"; return 2; }
            ledger.addAccounts(QString::fromUtf8(f.readAll()).split(QLatin1Char('\n')));
        }

        httplib::Server server;
        server.set_tcp_nodelay(true);
        server.set_keep_alive_max_count(1000);
        server.set_payload_max_length(maxBody);
        server.set_read_timeout(30, 0);
        auto authorised = [&](const httplib::Request& req, httplib::Response& res) {
            if (key.empty() || sameKey(req.get_header_value("X-Api-Key"), key)) return true;
            res.status = 401;
            res.set_content("clave de acceso incorrecta", "text/plain; charset=utf-8");
            return false;
        };
        server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("ok", "text/plain");
        });
        server.Post("/documents", [&](const httplib::Request& req, httplib::Response& res) {
            if (!authorised(req, res)) return;
            if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            if (answer == "malformed") {
                res.set_content("<Recibo estado=\"aceptado\"><Totales", "application/xml");
                return;
            }
            if (answer.rfind("status:", 0) == 0) {
                res.status = std::atoi(answer.c_str() + 7);
                res.set_content("fallo simulado", "text/plain");
                return;
            }
            try {
                const accounting::Outcome o = ledger.submit(QByteArray::fromStdString(req.body));
                res.status = o.httpStatus;
                res.set_content(o.receipt.toStdString(), "application/xml; charset=utf-8");
                std::cerr << "accounting-receiver: document " << (o.accepted ? "accepted " : "rejected ")
                          << o.number.toStdString() << (o.duplicate ? " (duplicate)" : "") << "\n";
            } catch (const std::exception& e) {
                res.status = 500;
                res.set_content(std::string("error del libro contable: ") + e.what(), "text/plain; charset=utf-8");
            }
        });
        server.Post(R"(/documents/([A-Z]-[0-9]+)/reversal)", [&](const httplib::Request& req, httplib::Response& res) {
            if (!authorised(req, res)) return;
            if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            try {
                const accounting::Outcome o =
                    ledger.reverse(QString::fromStdString(req.matches[1]), QByteArray::fromStdString(req.body));
                res.status = o.httpStatus;
                res.set_content(o.receipt.toStdString(), "application/xml; charset=utf-8");
                std::cerr << "accounting-receiver: reversal of " << req.matches[1] << (o.accepted ? " accepted " : " rejected ")
                          << o.number.toStdString() << (o.duplicate ? " (duplicate)" : "") << "\n";
            } catch (const std::exception& e) {
                res.status = 500;
                res.set_content(std::string("error del libro contable: ") + e.what(), "text/plain; charset=utf-8");
            }
        });
        server.Get(R"(/documents/([A-Z]-[0-9]+))", [&](const httplib::Request& req, httplib::Response& res) {
            if (!authorised(req, res)) return;
            const QByteArray r = ledger.receiptOf(QString::fromStdString(req.matches[1]));
            if (r.isEmpty()) { res.status = 404; return; }
            res.set_content(r.toStdString(), "application/xml; charset=utf-8");
        });

        if (port == 0) port = server.bind_to_any_port(address);
        else if (!server.bind_to_port(address, port)) port = -1;
        if (port <= 0) { std::cerr << "accounting-receiver: cannot listen on " << address << "\n"; return 1; }
        if (!portFile.empty()) {
            QFile f(QString::fromStdString(portFile) + QStringLiteral(".tmp"));
            if (f.open(QIODevice::WriteOnly)) { f.write(QByteArray::number(port)); f.close(); }
            f.rename(QString::fromStdString(portFile));
        }
        std::cout << "accounting-receiver listening on " << address << ":" << port << std::endl;
        server.listen_after_bind();
    } catch (const std::exception& e) {
        std::cerr << "accounting-receiver: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
