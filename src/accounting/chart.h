#pragma once
// The ledger's chart of accounts: account codes, each with the sub-accounts it has, or alone
// (an account taken under any sub-account, the form of the charts made before sub-accounts).

#include <QString>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace accounting {

class Chart {
public:
    enum class Lookup { Known, UnknownAccount, UnknownSubAccount };

    // Reads one entry of an accounts file, "cuenta" or "cuenta-subcuenta" (the first '-' parts
    // them). False, with the reason in `error`, for a code a ledger cannot name.
    static bool parseEntry(const QString& text, std::string& account, std::string& subAccount, QString& error);

    // Whether `code` (UTF-8) is one a ledger names as it is: letters, digits, '.' and '_' (and
    // '-' in a sub-account); no blank, and no ':' or ';' that a journal reads as markup.
    static bool isCode(std::string_view code, bool subAccount);

    // Adds an account with one sub-account; an empty `subAccount` takes the account under any.
    void add(const std::string& account, const std::string& subAccount);
    Lookup find(const std::string& account, const std::string& subAccount) const;
    int size() const { return int(m_whole.size() + m_entries.size()); }
    // Every entry (account, sub-account; "" for an account alone), sorted.
    std::vector<std::pair<std::string, std::string>> entries() const;

private:
    std::unordered_set<std::string> m_whole;    // accounts taken under any sub-account
    std::unordered_set<std::string> m_entries;  // "account\x1fsub-account"
    std::unordered_set<std::string> m_divided;  // accounts that list their sub-accounts
};

}  // namespace accounting
