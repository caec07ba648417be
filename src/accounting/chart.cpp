// The ledger's chart of accounts.
#include "accounting/chart.h"

#include <algorithm>

namespace accounting {

namespace {

// Keeps the accounts a ledger entry may name and answers whether an account and sub-account pair
// is among them. Text from an accounts file goes through parseEntry, which checks and splits it,
// then add stores the pair and find looks it up. A pair is stored as one string joined by this
// separator, which the code checks do not accept as a character, so "11" with "05" and "1" with
// "105" stay distinct. add does not check its arguments, so codes must have been checked before.
constexpr char kSeparator = '\x1f';

bool isCodeText(const QString& code, bool subAccount)
{
    if (code.isEmpty())
        return false;
    return std::all_of(code.begin(), code.end(), [subAccount](QChar c) {
        return c.isLetterOrNumber() || c == u'.' || c == u'_' || (subAccount && c == u'-');
    });
}

}  // namespace

// Splits at the first dash, so "1105-05-01" gives account 1105 and sub-account 05-01. "1105-" and
// "-05" are refused because one side is empty, while plain "1105" gives an empty sub-account. On
// failure the two output codes are left unchanged.
bool Chart::parseEntry(const QString& text, std::string& account, std::string& subAccount, QString& error)
{
    const QString entry = text.trimmed();
    const qsizetype dash = entry.indexOf(u'-');
    const QString a = dash < 0 ? entry : entry.left(dash);
    const QString s = dash < 0 ? QString() : entry.mid(dash + 1);
    if (!isCodeText(a, false) || (dash >= 0 && !isCodeText(s, true))) {
        error = QStringLiteral("Código de cuenta no válido: '%1' (se espera cuenta o cuenta-subcuenta, con letras, "
                               "dígitos, '.' o '_')")
                    .arg(entry);
        return false;
    }
    account = a.toStdString();
    subAccount = s.toStdString();
    return true;
}

bool Chart::isCode(std::string_view code, bool subAccount)
{
    for (const char c : code) {
        // The first byte outside ASCII sends the whole code to the Unicode check, since a letter
        // such as "ñ" takes several bytes. Plain ASCII codes are decided without building a
        // QString.
        if (static_cast<unsigned char>(c) >= 0x80)
            return isCodeText(QString::fromUtf8(code.data(), qsizetype(code.size())), subAccount);
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.'
                        || c == '_' || (subAccount && c == '-');
        if (!ok)
            return false;
    }
    return !code.empty();
}

void Chart::add(const std::string& account, const std::string& subAccount)
{
    if (subAccount.empty()) {
        m_whole.insert(account);
        return;
    }
    m_entries.insert(account + kSeparator + subAccount);
    // Remembers that the account has sub-accounts, which lets find tell a wrong sub-account from a
    // wrong account. Adding the same pair twice changes nothing.
    m_divided.insert(account);
}

Chart::Lookup Chart::find(const std::string& account, const std::string& subAccount) const
{
    // An account added alone wins over its listed sub-accounts: once "1105" is in m_whole, any
    // sub-account of it is known.
    if (m_whole.count(account) > 0)
        return Lookup::Known;
    std::string key;
    key.reserve(account.size() + 1 + subAccount.size());
    key += account;
    key += kSeparator;
    key += subAccount;
    if (m_entries.count(key) > 0)
        return Lookup::Known;
    // A divided account asked for without a sub-account ends here as UnknownSubAccount, because
    // add never stores a pair with an empty second half.
    return m_divided.count(account) > 0 ? Lookup::UnknownSubAccount : Lookup::UnknownAccount;
}

std::vector<std::pair<std::string, std::string>> Chart::entries() const
{
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(m_whole.size() + m_entries.size());
    for (const std::string& a : m_whole)
        out.emplace_back(a, std::string());
    for (const std::string& e : m_entries) {
        const size_t at = e.find(kSeparator);
        out.emplace_back(e.substr(0, at), e.substr(at + 1));
    }
    // The sets have no order, so sorting makes the result repeatable; an account alone comes
    // before its own sub-accounts.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace accounting
