// The sign-in window of the host shell.

#include "shell/signin.h"

#include "host/fonts.h"
#include "rtl/errors.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QVBoxLayout>

namespace shell {

namespace {

// Fills the sign-in form from the settings, passes what the user typed to the injected sign-in
// function and closes only once that function returns without throwing. The constructor builds the
// widgets, then loads the user's company list, and only then selects the remembered company.
// Leaving the user field reloads the list, because the companies are stored under a key made from
// the user name. The accessors read the widgets directly, so the fields stay the single source of
// the values, also after the dialog has closed.
QString companiesKey(const QString& user)
{
    // Trimming and upper-casing make " ana" and "ANA" share the key SignIn/Companies_ANA, so the
    // list is found however the name is typed.
    return QStringLiteral("SignIn/Companies_") + user.trimmed().toUpper();
}

}  // namespace

SignInDialog::SignInDialog(QSettings& settings, const QString& server, const QString& user, int company,
                           SignInFn signIn, QWidget* parent)
    : QDialog(parent), m_settings(settings), m_signIn(std::move(signIn))
{
    setObjectName(QStringLiteral("SignInDialog"));
    setWindowTitle(QStringLiteral("Orvalo Nómina - Iniciar sesión"));
    setFont(host::designFont(QStringLiteral("Tahoma"), 8));
    auto* form = new QFormLayout;
    // A saved server wins over the argument; for the user below it is the other way round, and the
    // saved name serves only when the argument is empty.
    EdtServidor = new QLineEdit(settings.value(QStringLiteral("SignIn/Server"), server).toString(), this);
    EdtServidor->setObjectName(QStringLiteral("EdtServidor"));
    EdtServidor->setPlaceholderText(QStringLiteral("127.0.0.1:8420 o https://servidor"));
    EdtUsuario = new QLineEdit(user.isEmpty() ? settings.value(QStringLiteral("SignIn/User")).toString() : user, this);
    EdtUsuario->setObjectName(QStringLiteral("EdtUsuario"));
    EdtClave = new QLineEdit(this);
    EdtClave->setObjectName(QStringLiteral("EdtClave"));
    EdtClave->setEchoMode(QLineEdit::Password);
    CmbEmpresa = new QComboBox(this);
    CmbEmpresa->setObjectName(QStringLiteral("CmbEmpresa"));
    // Editable, so a user with no stored list can still type a company code.
    CmbEmpresa->setEditable(true);
    CmbEmpresa->setMinimumWidth(260);
    form->addRow(QStringLiteral("&Servidor:"), EdtServidor);
    form->addRow(QStringLiteral("&Usuario:"), EdtUsuario);
    form->addRow(QStringLiteral("C&ontraseña:"), EdtClave);
    form->addRow(QStringLiteral("&Empresa:"), CmbEmpresa);
    LblMensaje = new QLabel(this);
    LblMensaje->setObjectName(QStringLiteral("LblMensaje"));
    LblMensaje->setWordWrap(true);
    LblMensaje->setStyleSheet(QStringLiteral("color: #b00000"));
    auto* buttons = new QDialogButtonBox(this);
    BtnIngresar = buttons->addButton(QStringLiteral("&Ingresar"), QDialogButtonBox::AcceptRole);
    BtnIngresar->setObjectName(QStringLiteral("BtnIngresar"));
    BtnIngresar->setDefault(true);
    BtnCancelar = buttons->addButton(QStringLiteral("&Cancelar"), QDialogButtonBox::RejectRole);
    BtnCancelar->setObjectName(QStringLiteral("BtnCancelar"));
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(LblMensaje);
    layout->addWidget(buttons);
    // The click leads to tryToSignIn and not straight to accept(), so a refused sign-in leaves the
    // window open.
    connect(BtnIngresar, &QPushButton::clicked, this, &SignInDialog::tryToSignIn);
    connect(BtnCancelar, &QPushButton::clicked, this, &QDialog::reject);
    connect(EdtUsuario, &QLineEdit::editingFinished, this, &SignInDialog::loadCompanies);

    // The list must be filled before the lookup below, which searches the codes held as item data.
    loadCompanies();
    const int remembered = settings.value(QStringLiteral("SignIn/Company"), company).toInt();
    const int index = CmbEmpresa->findData(remembered);
    // A remembered code that is not in the list is shown as a bare number, which company() can
    // read back; 0 leaves the field empty.
    if (index >= 0)
        CmbEmpresa->setCurrentIndex(index);
    else if (remembered > 0)
        CmbEmpresa->setEditText(QString::number(remembered));
    if (!EdtUsuario->text().isEmpty())
        EdtClave->setFocus();
}

QString SignInDialog::server() const
{
    return EdtServidor->text().trimmed();
}
QString SignInDialog::user() const
{
    return EdtUsuario->text().trimmed();
}
QString SignInDialog::password() const
{
    // Not trimmed, unlike server and user: spaces may belong to a password.
    return EdtClave->text();
}

int SignInDialog::company() const
{
    // An entry of the list is "code - name"; a typed entry may be the code alone.
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("^\\s*(\\d{1,5})\\b")).match(CmbEmpresa->currentText());
    // "12 - Norte" and "12" both give 12. "123456" and "12abc" give 0, as no word boundary follows
    // the first one to five digits.
    return m.hasMatch() ? m.captured(1).toInt() : 0;
}

void SignInDialog::rememberCompanies(QSettings& settings, const QString& user,
                                     const QList<QPair<int, QString>>& companies)
{
    QStringList list;
    for (const auto& [code, name] : companies)
        list << QStringLiteral("%1 - %2").arg(code).arg(name);
    // Replaces the user's earlier list as a whole. The code must stay first and be followed by a
    // space, since loadCompanies reads it up to there.
    settings.setValue(companiesKey(user), list);
}

void SignInDialog::loadCompanies()
{
    // Taken before clear(), which also empties the edit text.
    const QString typed = CmbEmpresa->currentText();
    CmbEmpresa->clear();
    for (const QString& entry : m_settings.value(companiesKey(user())).toStringList()) {
        // "12 - Norte" gives 12; an entry that does not start with a number gives 0 and is left
        // out.
        const int code = entry.section(u' ', 0, 0).toInt();
        if (code > 0)
            CmbEmpresa->addItem(entry, code);
    }
    // Adding the first item to an empty box makes it current, so the text is put back in either
    // case. An empty field thus stays empty instead of showing the first company.
    const int index = CmbEmpresa->findText(typed);
    if (index >= 0)
        CmbEmpresa->setCurrentIndex(index);
    else
        CmbEmpresa->setEditText(typed);
}

void SignInDialog::tryToSignIn()
{
    QString missing;
    if (server().isEmpty())
        missing = QStringLiteral("Escriba la dirección del servidor");
    else if (user().isEmpty())
        missing = QStringLiteral("Escriba el usuario");
    else if (password().isEmpty())
        missing = QStringLiteral("Escriba la contraseña");
    else if (company() <= 0)
        missing = QStringLiteral("Elija o escriba el código de la empresa");
    // Only the first missing field is named, in the order of the form, and nothing has been sent
    // yet.
    if (!missing.isEmpty()) {
        LblMensaje->setText(missing);
        return;
    }
    LblMensaje->setText(QStringLiteral("Iniciando sesión..."));
    BtnIngresar->setEnabled(false);
    try {
        m_signIn(server(), user(), password(), company());
    } catch (...) {
        // Both ways out enable the button again; without this the user could not make another try.
        BtnIngresar->setEnabled(true);
        LblMensaje->setText(QStringLiteral("No fue posible iniciar sesión: ") + rtl::currentErrorMessage());
        // Another try starts from an empty password.
        EdtClave->clear();
        EdtClave->setFocus();
        return;
    }
    BtnIngresar->setEnabled(true);
    // Saved only after success, so a refused try leaves the remembered values as they were.
    m_settings.setValue(QStringLiteral("SignIn/Server"), server());
    m_settings.setValue(QStringLiteral("SignIn/User"), user());
    m_settings.setValue(QStringLiteral("SignIn/Company"), company());
    m_settings.sync();
    accept();
}

}  // namespace shell
