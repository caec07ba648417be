// Regional settings come from the host's settings, not from the process locale: the same table of
// date texts is accepted and refused, with the same Spanish messages, under any LANG (CTest runs
// this program under C.UTF-8, es_CO.UTF-8 and en_US.UTF-8), and the date button writes what the
// date edit accepts.

#include "host/components.h"
#include "host/regional.h"
#include "qtapp.h"
#include "rtl/format.h"
#include "rtl/datetime.h"
#include "rtl/errors.h"

#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>

namespace {

class Regional : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        ASSERT_TRUE(dir.isValid());
    }
    QSettings settingsFile(const QString& content)
    {
        const QString path = dir.filePath(QStringLiteral("host-shell.ini"));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content.toUtf8());
        f.close();
        return QSettings(path, QSettings::IniFormat);
    }
    // "yyyy-mm-dd" of an accepted text, or the message of the refusal.
    static QString readDate(const QString& text)
    {
        try {
            return rtl::formatDateTime(QStringLiteral("yyyy-mm-dd"), rtl::strToDate(text));
        } catch (const rtl::Exception& e) {
            return e.message();
        }
    }
    QTemporaryDir dir;
    rtl::ScopedFormatSettings restore{rtl::formatSettings()};
};

TEST_F(Regional, DefaultIsSpanishColombiaWhateverTheProcessLocale)
{
    SCOPED_TRACE(qEnvironmentVariable("LANG").toStdString());
    const QSettings empty = settingsFile(QString());
    host::applyHostFormatSettings(empty);
    EXPECT_EQ(rtl::formatSettings().shortDateFormat, "dd/MM/yyyy");
    EXPECT_EQ(rtl::formatSettings().decimalSeparator, QChar(u','));
    EXPECT_EQ(rtl::formatSettings().thousandSeparator, QChar(u'.'));
    struct Case {
        const char* text;
        const char* read;
    };
    const Case cases[] = {
        {"30/11/2026", "2026-11-30"},
        {"1/2/2026", "2026-02-01"},
        {"30/11/26", "2026-11-30"},
        {"29/02/2028", "2028-02-29"},
        {"31/02/2026", "'31/02/2026' no es una fecha válida"},
        {"11/30/2026", "'11/30/2026' no es una fecha válida"},
        {"29/02/2027", "'29/02/2027' no es una fecha válida"},
        {"30-11-2026", "'30-11-2026' no es una fecha válida"},
        {" ", "' ' no es una fecha válida"},
        {"mañana", "'mañana' no es una fecha válida"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(readDate(QString::fromUtf8(c.text)), QString::fromUtf8(c.read));
    }
}

TEST_F(Regional, TheDateButtonWritesWhatTheEditAccepts)
{
    host::applyHostFormatSettings(settingsFile(QString()));
    host::TOsFecha button;
    button.setPicker([](host::TOsFecha*) { return std::optional<QDate>(QDate(2026, 11, 30)); });
    button.pick();
    EXPECT_EQ(button.Fecha(), "30/11/2026");
    EXPECT_EQ(readDate(button.Fecha()), "2026-11-30");
}

TEST_F(Regional, TheHostsSettingsChooseAnotherRegion)
{
    struct Case {
        const char* name;
        const char* ini;
        const char* text;
        const char* read;
    };
    const Case cases[] = {
        {"en_US", "[Regional]\nLocale=en_US\n", "11/30/2026", "2026-11-30"},
        {"own pattern", "[Regional]\nShortDateFormat=yyyy/mm/dd\nDateSeparator=-\n", "2026-11-30", "2026-11-30"},
        {"unknown locale keeps es-CO", "[Regional]\nLocale=xx_YY\n", "30/11/2026", "2026-11-30"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host::applyHostFormatSettings(settingsFile(QString::fromUtf8(c.ini)));
        EXPECT_EQ(readDate(QString::fromUtf8(c.text)), QString::fromUtf8(c.read));
    }
}

// The texts Qt draws itself follow the host's language, whatever LANG is: the buttons of a
// message box and an input box, and the save dialog of the exports.
TEST_F(Regional, QtsOwnButtonsAndDialogsSpeakTheHostsLanguage)
{
    SCOPED_TRACE(qEnvironmentVariable("LANG").toStdString());
    auto texts = [] {
        QStringList out;
        QMessageBox box(QMessageBox::Information, QStringLiteral("t"), QStringLiteral("x"),
                        QMessageBox::Ok | QMessageBox::Cancel);
        out << box.button(QMessageBox::Ok)->text() << box.button(QMessageBox::Cancel)->text();
        QInputDialog input;
        input.setInputMode(QInputDialog::TextInput);
        input.show();  // the buttons are made when the box is first shown
        for (QDialogButtonBox* b : input.findChildren<QDialogButtonBox*>())
            for (QAbstractButton* button : b->buttons())
                out << button->text();
        input.hide();
        QFileDialog save(nullptr, QStringLiteral("Exportar movimientos"));
        save.setOption(QFileDialog::DontUseNativeDialog);
        save.setAcceptMode(QFileDialog::AcceptSave);
        for (QDialogButtonBox* b : save.findChildren<QDialogButtonBox*>())
            for (QAbstractButton* button : b->buttons())
                out << button->text();
        for (QLabel* l : save.findChildren<QLabel*>())
            if (!l->text().isEmpty())
                out << l->text();
        return out.join(u'|');
    };
    ASSERT_TRUE(host::applyHostFormatSettings(settingsFile(QString())));
    const QString spanish = texts();
    for (const char* word : {"Aceptar", "Cancelar", "Guardar"})
        EXPECT_TRUE(spanish.contains(QString::fromUtf8(word))) << spanish.toStdString();
    for (const char* word : {"OK", "Cancel|", "&Save", "File &name"})
        EXPECT_FALSE(spanish.contains(QString::fromUtf8(word))) << spanish.toStdString();
    // An English host gets Qt's own texts again: the translator is replaced, not added.
    host::applyHostFormatSettings(settingsFile(QStringLiteral("[Regional]\nLocale=en_US\n")));
    EXPECT_TRUE(texts().contains(QStringLiteral("OK"))) << texts().toStdString();
    host::applyHostFormatSettings(settingsFile(QString()));
}

}  // namespace
