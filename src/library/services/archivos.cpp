// File names: the numbered form (_001, _002 ...), the random form (000 to 099) and the test of a
// file held by another process, answered with a write lease.

#include "library/services/gnservicios.h"

#include "rtl/errors.h"

#include <QFile>
#include <QRandomGenerator>

#include <algorithm>
#include <array>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lib {

namespace {

constexpr int kMaxNumerado = 32767;  // the numbered form counts in a 16-bit signed number

// A file of that name exists; a folder of that name is no file.
bool existeArchivo(const QString& ruta)
{
    struct stat st {};
    return ::stat(QFile::encodeName(ruta).constData(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// True when the existing file cannot be had for this process alone with `modo` (O_RDWR or
// O_WRONLY): Linux has no share modes, so "alone" is asked with a write lease, which the kernel
// grants only while no other descriptor of the file is open anywhere. Read-only files count as
// held (root opens them all the same, so the permission bits are read first), and so does every
// file that cannot be opened or leased at all (another owner's file, a device, a pipe).
bool retenido(const QString& ruta, int modo)
{
    const QByteArray nombre = QFile::encodeName(ruta);
    struct stat st {};
    if (::stat(nombre.constData(), &st) != 0)
        return true;
    if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        return true;
    // O_NONBLOCK: a lease another process holds makes the open fail at once instead of waiting.
    const int fd = ::open(nombre.constData(), modo | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return true;
    // A process that opens the file while the lease is held makes the kernel signal the holder,
    // with SIGIO by default, which would end this process. SIGURG is ignored unless handled.
    ::fcntl(fd, F_SETSIG, SIGURG);
    const bool enUso = ::fcntl(fd, F_SETLEASE, F_WRLCK) != 0;
    if (!enUso)
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
    ::close(fd);
    return enUso;
}

// Folder part (with its "/"), base and extension (with its dot) of a file name.
void partes(const QString& ruta, QString& carpeta, QString& base, QString& extension)
{
    const qsizetype barra = ruta.lastIndexOf(QLatin1Char('/'));
    carpeta = ruta.left(barra + 1);
    const QString nombre = ruta.mid(barra + 1);
    const qsizetype punto = nombre.lastIndexOf(QLatin1Char('.'));
    base = punto < 0 ? nombre : nombre.left(punto);
    extension = punto < 0 ? QString() : nombre.mid(punto);
}

}  // namespace

bool GnServicios::ArchivoenUso(const QString& pStFileName)
{
    if (!existeArchivo(pStFileName))
        return false;
    return retenido(pStFileName, O_RDWR);
}

QString GnServicios::GenerarSecuenciaArchivo(const QString& pStFileName, bool pBoUseExist)
{
    QString carpeta, base, extension;
    partes(pStFileName, carpeta, base, extension);
    // "%s%s_%s%s" of folder, base, the number as "%.3d" and the extension.
    auto candidato = [&](int k) {
        return carpeta + base + QLatin1Char('_') + QString::asprintf("%.3d", k) + extension;
    };
    int k = 1;
    QString nombre = candidato(k);
    if (!existeArchivo(nombre))
        return nombre;
    for (;;) {
        if (pBoUseExist && !ArchivoenUso(nombre))
            return nombre;
        if (k == kMaxNumerado)
            throw rtl::Exception(
                QStringLiteral("No hay un nombre de archivo libre para %1: los números 001 a %2 están ocupados")
                    .arg(pStFileName)
                    .arg(kMaxNumerado));
        nombre = candidato(++k);
        if (!existeArchivo(nombre))
            return nombre;
    }
}

void GnServicios::GenerarSecuenciaArchivo(const QString& pStFileName, const QString& pStFileExt,
                                          QString& pStArchivoError)
{
    // The 100 suffixes in random order, each tried once.
    std::array<int, 100> orden{};
    for (int i = 0; i < 100; ++i)
        orden[static_cast<size_t>(i)] = i;
    std::shuffle(orden.begin(), orden.end(), *QRandomGenerator::global());
    for (int r : orden) {
        pStArchivoError = pStFileName + QString::asprintf("%03d", r) + QLatin1Char('.') + pStFileExt;
        if (!existeArchivo(pStArchivoError) || !retenido(pStArchivoError, O_WRONLY))
            return;
    }
    throw rtl::Exception(QStringLiteral("No hay un nombre de archivo libre entre ") + pStFileName
                         + QStringLiteral("000.") + pStFileExt + QStringLiteral(" y ") + pStFileName
                         + QStringLiteral("099.") + pStFileExt);
}

}  // namespace lib
