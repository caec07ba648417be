#pragma once
// The host shell's sign-in window: server, user, password and company; remembers server, user,
// company and the user's companies in the host's settings (never the password) and stays open for
// another try when the server refuses the sign-in.

#include <QDialog>
#include <QList>
#include <QPair>
#include <functional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSettings;

namespace shell {

class SignInDialog : public QDialog {
    Q_OBJECT
public:
    // Signs in with what the user typed; throws with the server's message when refused.
    using SignInFn =
        std::function<void(const QString& server, const QString& user, const QString& password, int company)>;

    // Fields start from the settings (group "SignIn"), else from the given values.
    SignInDialog(QSettings& settings, const QString& server, const QString& user, int company, SignInFn signIn,
                 QWidget* parent = nullptr);

    QString server() const;
    QString user() const;
    int company() const;  // 0 when the company field holds no code
    // The password typed last (the caller wipes it once used).
    QString password() const;

    // Stores the companies the user may use ("code - name"), offered in the company field the
    // next time this user signs in.
    static void rememberCompanies(QSettings& settings, const QString& user,
                                  const QList<QPair<int, QString>>& companies);

    QLineEdit* EdtServidor = nullptr;
    QLineEdit* EdtUsuario = nullptr;
    QLineEdit* EdtClave = nullptr;
    QComboBox* CmbEmpresa = nullptr;
    QLabel* LblMensaje = nullptr;
    QPushButton* BtnIngresar = nullptr;
    QPushButton* BtnCancelar = nullptr;

private:
    void tryToSignIn();
    void loadCompanies();

    QSettings& m_settings;
    SignInFn m_signIn;
};

}  // namespace shell
