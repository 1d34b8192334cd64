#pragma once

#include <QString>

#include <optional>

// Texts protected for the operating-system user: sealed with a random key of
// this user's own, which lives in the Secret Service and is made the first
// time something is sealed. There is no fallback key: without a reachable,
// unlocked Secret Service nothing can be sealed or opened.
class rg_data_protection {
  public:
    // The most that one protect or unprotect spends on the Secret Service, so
    // that a missing or hung keyring daemon never hangs the windows.
    static constexpr int default_timeout_ms = 3000;
    static constexpr const char* default_key_name = "password-key";

    // key_name picks the user's key item; timeout_ms bounds every operation.
    explicit rg_data_protection(QString key_name = QString::fromLatin1(default_key_name),
                                int timeout_ms = default_timeout_ms);

    // Whether the text has the protected form (it may still fail to open).
    static bool is_protected(const QString& text);

    // The protected form of plain, or nothing when it cannot be made.
    std::optional<QString> protect(const QString& plain) const;

    // The plain text, or the empty text when it cannot be opened: not
    // protected, damaged, sealed under another key, or no key to be had.
    QString unprotect(const QString& protected_text) const;

  private:
    QString key_name_;
    int timeout_ms_;
};
