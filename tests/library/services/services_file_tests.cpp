// File names of the library services: the numbered and the random form, and ArchivoenUso of a
// missing, a free, a read-only file and one that a child process holds open.

#include "library/services/gnservicios.h"

#include "db_fixture.h"
#include "library/log/gnlog.h"
#include "rtl/errors.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#include <ostream>

// Readable texts in the messages of failed comparisons.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

using lib::GnServicios;

// The services over a bare error log (the file operations use nothing of the module).
struct ConModulo {
    ConModulo() { orvtest::ensureQtApp(); }
    lib::GnLog log;
};
class Servicios : private ConModulo, public GnServicios {
public:
    Servicios() : GnServicios(log) {}

protected:
    data::SDatabase* conexionLibre() const override { return nullptr; }
};

// A process that opens the file for reading and holds it until its standard input closes.
class Retenedor {
public:
    explicit Retenedor(const QString& ruta)
    {
        m_proc.start(QStringLiteral("/bin/sh"),
                     {QStringLiteral("-c"), QStringLiteral("exec 3<\"$1\" && echo listo && read x"),
                      QStringLiteral("sh"), ruta});
        if (!m_proc.waitForStarted(10000))
            return;
        while (!m_proc.canReadLine() && m_proc.state() == QProcess::Running)
            m_proc.waitForReadyRead(10000);
        m_listo = m_proc.readLine().trimmed() == "listo";
    }
    ~Retenedor() { soltar(); }
    bool listo() const { return m_listo; }
    void soltar()
    {
        if (m_proc.state() == QProcess::NotRunning)
            return;
        m_proc.closeWriteChannel();
        if (!m_proc.waitForFinished(10000)) {
            m_proc.kill();
            m_proc.waitForFinished(10000);
        }
    }

private:
    QProcess m_proc;
    bool m_listo = false;
};

class ArchivosTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    QString ruta(const QString& nombre) const { return m_dir.filePath(nombre); }
    void crear(const QString& nombre, QFile::Permissions permisos = {})
    {
        QFile f(ruta(nombre));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
        f.close();
        if (permisos) {
            ASSERT_TRUE(f.setPermissions(permisos));
        }
    }
    QTemporaryDir m_dir;
    Servicios s;
};

TEST_F(ArchivosTest, ArchivoenUsoOfMissingFreeReadOnlyAndHeldFiles)
{
    crear(QStringLiteral("libre.txt"));
    crear(QStringLiteral("solo_lectura.txt"), QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
    crear(QStringLiteral("retenido.txt"));
    QDir(m_dir.path()).mkdir(QStringLiteral("carpeta"));
    Retenedor otro(ruta(QStringLiteral("retenido.txt")));
    ASSERT_TRUE(otro.listo());

    const struct {
        const char* nombre;
        bool enUso;
    } casos[] = {
        {"falta.txt", false},       {"libre.txt", false},   {"carpeta", false},
        {"solo_lectura.txt", true}, {"retenido.txt", true},
    };
    for (const auto& c : casos)
        EXPECT_EQ(GnServicios::ArchivoenUso(ruta(QString::fromLatin1(c.nombre))), c.enUso) << c.nombre;

    // Once the other process lets go, the file is free again.
    otro.soltar();
    EXPECT_FALSE(GnServicios::ArchivoenUso(ruta(QStringLiteral("retenido.txt"))));
}

TEST_F(ArchivosTest, NumberedNamesStartAt001AndSkipTakenOrHeldFiles)
{
    const QString base = ruta(QStringLiteral("Errores.txt"));
    // The name asked for never counts, even when it exists.
    EXPECT_EQ(s.GenerarSecuenciaArchivo(base, false), ruta(QStringLiteral("Errores_001.txt")));
    crear(QStringLiteral("Errores.txt"));
    EXPECT_EQ(s.GenerarSecuenciaArchivo(base, true), ruta(QStringLiteral("Errores_001.txt")));

    crear(QStringLiteral("Errores_001.txt"));
    // A free existing file is reused only with pBoUseExist.
    EXPECT_EQ(s.GenerarSecuenciaArchivo(base, true), ruta(QStringLiteral("Errores_001.txt")));
    EXPECT_EQ(s.GenerarSecuenciaArchivo(base, false), ruta(QStringLiteral("Errores_002.txt")));
    {
        Retenedor otro(ruta(QStringLiteral("Errores_001.txt")));
        ASSERT_TRUE(otro.listo());
        EXPECT_EQ(s.GenerarSecuenciaArchivo(base, true), ruta(QStringLiteral("Errores_002.txt")));
    }

    const struct {
        const char* pedido;
        const char* esperado;
    } formas[] = {
        {"Errores", "Errores_001"},
        {"a.log.log", "a.log_001.log"},
        {"sub.d/informe", "sub.d/informe_001"},
    };
    for (const auto& f : formas)
        EXPECT_EQ(s.GenerarSecuenciaArchivo(ruta(QString::fromLatin1(f.pedido)), false),
                  ruta(QString::fromLatin1(f.esperado)));
    EXPECT_EQ(s.GenerarSecuenciaArchivo(QStringLiteral("suelto.txt"), false), QStringLiteral("suelto_001.txt"));
}

TEST_F(ArchivosTest, NumberedSearchGoesPast999AndStopsClearlyAt32767)
{
    QDir d(m_dir.path());
    ASSERT_TRUE(d.mkdir(QStringLiteral("n")));
    for (int k = 1; k <= 999; ++k)
        crear(QStringLiteral("n/e_%1.txt").arg(k, 3, 10, QLatin1Char('0')));
    EXPECT_EQ(s.GenerarSecuenciaArchivo(ruta(QStringLiteral("n/e.txt")), false), ruta(QStringLiteral("n/e_1000.txt")));

    // Every number of the 16-bit counter taken: a clear error instead of a counter that wraps.
    ASSERT_TRUE(d.mkdir(QStringLiteral("lleno")));
    for (int k = 1; k <= 32767; ++k) {
        QFile f(ruta(QStringLiteral("lleno/e_%1").arg(k, 3, 10, QLatin1Char('0'))));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const QString pedido = ruta(QStringLiteral("lleno/e"));
    try {
        s.GenerarSecuenciaArchivo(pedido, false);
        ADD_FAILURE() << "no error";
    } catch (const rtl::Exception& e) {
        EXPECT_EQ(e.message(),
                  QStringLiteral("No hay un nombre de archivo libre para %1: los números 001 a 32767 están ocupados")
                      .arg(pedido));
    }
}

TEST_F(ArchivosTest, RandomNamesRunFrom000To099AndStopClearlyWhenAllAreHeld)
{
    const QString prefijo = ruta(QStringLiteral("Err"));
    QSet<QString> vistos;
    for (int i = 0; i < 400; ++i) {
        QString nombre;
        s.GenerarSecuenciaArchivo(prefijo, QStringLiteral("txt"), nombre);
        ASSERT_TRUE(nombre.startsWith(prefijo));
        const QString resto = nombre.mid(prefijo.size());
        ASSERT_EQ(resto.size(), 7) << qPrintable(resto);
        ASSERT_TRUE(resto.endsWith(QStringLiteral(".txt")));
        bool ok = false;
        const int r = resto.left(3).toInt(&ok);
        ASSERT_TRUE(ok && r >= 0 && r <= 99) << qPrintable(resto);
        vistos.insert(nombre);
    }
    EXPECT_GT(vistos.size(), 50);  // the suffix is drawn, not fixed

    // 99 names read-only and one held by another process: no usable name is left.
    for (int r = 0; r < 100; ++r)
        crear(QStringLiteral("Err%1.txt").arg(r, 3, 10, QLatin1Char('0')),
              r == 42 ? QFile::Permissions{} : QFile::ReadOwner);
    QString nombre;
    {
        Retenedor otro(ruta(QStringLiteral("Err042.txt")));
        ASSERT_TRUE(otro.listo());
        try {
            s.GenerarSecuenciaArchivo(prefijo, QStringLiteral("txt"), nombre);
            ADD_FAILURE() << "no error";
        } catch (const rtl::Exception& e) {
            EXPECT_EQ(e.message(), QStringLiteral("No hay un nombre de archivo libre entre ") + prefijo
                                       + QStringLiteral("000.txt y ") + prefijo + QStringLiteral("099.txt"));
        }
    }
    // Released, the one writable file is reused.
    s.GenerarSecuenciaArchivo(prefijo, QStringLiteral("txt"), nombre);
    EXPECT_EQ(nombre, ruta(QStringLiteral("Err042.txt")));
}

}  // namespace
