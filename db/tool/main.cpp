// orv-db: creates the project schema and fills demo data on SQLite or PostgreSQL.
//   orv-db create --driver SQLite|PG --database <file-or-name> [--server H] [--port N] [--user U]
//   orv-db demo   (same connection options) [--entries N] [--date yyyy-mm-dd] [--seed S] [--replace]
//   orv-db backup --database <file> --output <copy> [--replace]   (an SQLite file, while in use)
// The password of a server connection is read from the environment variable ORV_DB_PASSWORD,
// never from the command line, where every user of the machine could read it.

#include "tool/backup.h"
#include "tool/demodata.h"
#include "tool/schema.h"

#include "data/database.h"
#include "rtl/errors.h"

#include "rtl/messages.h"
#include "rtl/paths.h"

#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QCoreApplication>
#include <QLocale>
#include <QTextStream>

#include <cstdio>
#include <sys/stat.h>

// Runs one command per call: create loads the schema, demo fills the demo data and backup copies
// an SQLite file. The arguments are parsed and checked first, so a bad command line ends before
// any database is opened. Backup branches off early and hands its paths straight to
// orvdb::backupSqlite; create and demo share one SDatabase, set up from the connection options and
// passed to orvdb::createSchema or orvdb::fillDemoData. Results go to standard output and errors
// to standard error. The exit code is 0 on success, 2 for a command line that cannot be used and 1
// for an exception caught while working.
int main(int argc, char** argv)
{
    // The run database holds the password hashes: it is created for this user alone (and SQLite
    // gives its -wal and -shm the database file's mode).
    ::umask(077);
    rtl::ensureRuntimeDir();
    QCoreApplication app(argc, argv);  // QImage and QPainter on an image need no window system
    QCoreApplication::setApplicationName(QStringLiteral("orv-db"));
    rtl::installQtTranslation(QLocale(QLocale::Spanish, QLocale::Colombia));  // Qt's SQL errors in Spanish
    // Both streams buffer their text and write it out when they are destroyed, so main must end by
    // returning: a call to exit() would lose the messages.
    QTextStream out(stdout), err(stderr);

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Crea el esquema de la base de datos y la llena con datos de demostración."));
    // Help and version are ordinary options here, not the parser's built-in ones, so that the help
    // text can pass through rtl::spanishHelpText before it is printed.
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Muestra esta ayuda."));
    parser.addOption(help);
    const QCommandLineOption version(QStringLiteral("version"), QStringLiteral("Muestra la versión."));
    parser.addOption(version);
    parser.addPositionalArgument(
        QStringLiteral("orden"),
        QStringLiteral("create (crea el esquema) | demo (datos de demostración) | backup (copia "
                       "una base SQLite en uso)"));
    const QCommandLineOption driver(QStringLiteral("driver"), QStringLiteral("SQLite o PG"),
                                    QStringLiteral("controlador"), QStringLiteral("SQLite"));
    const QCommandLineOption database(QStringLiteral("database"),
                                      QStringLiteral("archivo SQLite o base de datos PostgreSQL"),
                                      QStringLiteral("nombre"));
    const QCommandLineOption server(QStringLiteral("server"),
                                    QStringLiteral("servidor PostgreSQL o carpeta de su socket"),
                                    QStringLiteral("servidor"));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("puerto de PostgreSQL"),
                                  QStringLiteral("puerto"));
    const QCommandLineOption user(QStringLiteral("user"), QStringLiteral("usuario de PostgreSQL"),
                                  QStringLiteral("usuario"));
    // These defaults, not the ones in DemoOptions, decide what demo uses, because the parsed
    // values overwrite entries, date and seed further down. Keep both places in step.
    const QCommandLineOption entries(QStringLiteral("entries"),
                                     QStringLiteral("movimientos de la empresa 1 (0 o de 2 a 1000000)"),
                                     QStringLiteral("n"), QStringLiteral("20000"));
    const QCommandLineOption date(QStringLiteral("date"), QStringLiteral("fecha de proceso aaaa-mm-dd"),
                                  QStringLiteral("fecha"), QStringLiteral("2026-11-30"));
    const QCommandLineOption seed(QStringLiteral("seed"), QStringLiteral("semilla del azar"), QStringLiteral("semilla"),
                                  QStringLiteral("1"));
    // One switch serves two commands: demo passes it on in DemoOptions, backup as the last
    // argument of backupSqlite.
    const QCommandLineOption replace(QStringLiteral("replace"),
                                     QStringLiteral("reemplaza los datos de demostración anteriores (demo) o la "
                                                    "copia existente (backup)"));
    const QCommandLineOption output(QStringLiteral("output"), QStringLiteral("archivo de la copia (backup)"),
                                    QStringLiteral("archivo"));
    parser.addOptions({driver, database, server, port, user, entries, date, seed, replace, output});
    // parse() reports a bad option through its return value, whereas process() would print its own
    // message and exit. The options must all be registered by now, or they would be rejected as
    // unknown.
    if (!parser.parse(app.arguments())) {
        err << "orv-db: " << rtl::spanishParserError(parser.errorText()) << "\n";
        return 2;
    }
    // Help and version are answered before the command is checked, so "orv-db --help" works
    // without a command or a database.
    if (parser.isSet(help)) {
        out << rtl::spanishHelpText(parser.helpText());
        return 0;
    }
    if (parser.isSet(version)) {
        out << "orv-db " << ORV_VERSION << "\n";
        return 0;
    }

    const QStringList args = parser.positionalArguments();
    // value(0) yields an empty string when no command was given, where at(0) would be out of
    // range. The test below then rejects it, as it does two commands such as "create demo".
    const QString command = args.value(0);
    if (args.size() != 1
        || (command != QLatin1String("create") && command != QLatin1String("demo")
            && command != QLatin1String("backup"))) {
        err << "orv-db: se espera el comando create, demo o backup\n" << rtl::spanishHelpText(parser.helpText());
        return 2;
    }
    if (!parser.isSet(database)) {
        err << "orv-db: falta --database\n";
        return 2;
    }
    // Backup is finished inside this block, before the connection code. It needs the file paths
    // and no server options.
    if (command == QLatin1String("backup")) {
        // The comparison ignores case, so "sqlite" is accepted as well as the default "SQLite".
        if (parser.value(driver).compare(QLatin1String("SQLite"), Qt::CaseInsensitive) != 0) {
            err << "orv-db: backup copia bases SQLite; una base PostgreSQL se copia con pg_dump "
                   "(vea docs/operations-server.md)\n";
            return 2;
        }
        if (!parser.isSet(output)) {
            err << "orv-db: falta --output (el archivo de la copia)\n";
            return 2;
        }
        try {
            const orvdb::BackupResult r =
                orvdb::backupSqlite(parser.value(database), parser.value(output), parser.isSet(replace));
            out << "orv-db: copia de " << parser.value(database) << " en " << parser.value(output) << " (" << r.pages
                << " páginas, " << r.bytes << " bytes)\n";
            return 0;
        } catch (const std::exception& e) {
            err << "orv-db: " << QString::fromUtf8(e.what()) << "\n";
            return 1;
        }
    }
    try {
        data::SDatabase db;
        db.setDriverName(parser.value(driver));
        const QString dialect = db.dialect().name();  // an unknown identifier fails here
        // An identifier can be known to the data layer and still not be one this tool loads; that
        // case is a usage error with code 2, while an unknown one throws and ends with code 1.
        if (dialect != QLatin1String("SQLite") && dialect != QLatin1String("PG")) {
            err << "orv-db: solo se admiten los controladores SQLite y PG\n";
            return 2;
        }
        db.setParam(QStringLiteral("DATABASE"), parser.value(database));
        // Applies to file databases, as a server dialect has no local file to restrict. A file
        // that cannot be restricted gives a warning and the command goes on.
        if (db.dialect().isFile())
            for (const QString& f : rtl::tightenDatabaseFiles(parser.value(database)))
                err << "orv-db: aviso: no es posible dejar " << f
                    << " solo para su usuario (es de otro usuario); cambie sus permisos a 0600\n";
        // Server, port and user are set when they were given on the command line; otherwise the
        // parameter is left as SDatabase has it.
        if (parser.isSet(server))
            db.setParam(QStringLiteral("SERVER"), parser.value(server));
        if (parser.isSet(port))
            db.setParam(QStringLiteral("PORT"), parser.value(port));
        if (parser.isSet(user))
            db.setParam(QStringLiteral("USER_NAME"), parser.value(user));
        // A variable that is set but empty counts as absent, so no empty password is stored.
        if (!qEnvironmentVariableIsEmpty("ORV_DB_PASSWORD"))
            db.setParam(QStringLiteral("PASSWORD"), qEnvironmentVariable("ORV_DB_PASSWORD"));
        // The milliseconds in the closing demo message count from here, after the command line and
        // the connection parameters have been dealt with.
        QElapsedTimer timer;
        timer.start();
        if (command == QLatin1String("create")) {
            orvdb::createSchema(db);
            out << "orv-db: esquema creado en " << parser.value(database) << "\n";
            return 0;
        }
        orvdb::DemoOptions o;
        bool ok = false;
        // toInt returns 0 for text that is not a number, and 0 is a valid count meaning no
        // entries. Without the check of ok, "--entries abc" would quietly fill a database without
        // movements.
        o.entries = parser.value(entries).toInt(&ok);
        if (!ok) {
            err << "orv-db: --entries no es un número: " << parser.value(entries) << "\n";
            return 2;
        }
        // The seed is an unsigned 32-bit number: "-1" and "4294967296" both fail here and end with
        // code 2.
        o.seed = parser.value(seed).toUInt(&ok);
        if (!ok) {
            err << "orv-db: --seed no es un número: " << parser.value(seed) << "\n";
            return 2;
        }
        // The date travels as text; unlike the two numbers, it is not checked in main.
        o.date = parser.value(date);
        o.replace = parser.isSet(replace);
        const orvdb::DemoSummary s = orvdb::fillDemoData(db, o);
        // Amounts are whole cents, split with integer arithmetic so that no rounding enters.
        // 1234505 prints as 12345 and then 05; without the padding to two digits it would read
        // 12345.5. The equals sign is fixed text: both sums are printed, not compared.
        out << "orv-db: " << s.companies << " empresas, " << s.accounts << " cuentas por empresa, " << s.entries
            << " movimientos (" << s.entriesFirst << " de la empresa 1, débitos " << s.debitCents / 100 << "."
            << QStringLiteral("%1").arg(s.debitCents % 100, 2, 10, QLatin1Char('0')) << " = créditos "
            << s.creditCents / 100 << "." << QStringLiteral("%1").arg(s.creditCents % 100, 2, 10, QLatin1Char('0'))
            << ") en " << timer.elapsed() << " ms\n";
        return 0;
    } catch (const rtl::Exception& e) {
        err << "orv-db: " << e.message() << "\n";
        return 1;
    }
}
